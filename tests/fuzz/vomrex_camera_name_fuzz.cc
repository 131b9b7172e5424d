// A camera's card name as its driver gives it (32 bytes, NUL-padded or
// not, any bytes) made into the name the library shows.
//
// Contract: the name is never empty, holds no NUL, control character or
// broken UTF-8, has no space at either end, is no longer than what it was
// made of (or "Camera"), and a name made once is made again the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "video/v4l2_camera.h"

using vomrex::video::CameraNameOfCard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string card(reinterpret_cast<const char*>(data), size);
  const std::string name = CameraNameOfCard(card);
  FUZZ_CHECK(!name.empty(), "never empty");
  FUZZ_CHECK(name.size() <= card.size() || name == "Camera",
             "no longer than the card name");
  FUZZ_CHECK(name.front() != ' ' && name.back() != ' ', "no outer spaces");
  for (unsigned char c : name) {
    FUZZ_CHECK(c >= 0x20 && c != 0x7f, "no control character");
  }
  FUZZ_CHECK(CameraNameOfCard(name) == name, "printable UTF-8 stays as it is");
  return 0;
}
