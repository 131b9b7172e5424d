// The call's control messages as they arrive: the "ARTC" frame cut off every
// received message before its JSON text reaches the command channel.
//
// Contract: a message is accepted exactly when it has 8 bytes or more, begins
// with "ARTC" and its big-endian length is the length of the rest; an
// accepted message is the frame of the text it gives back; a refused one
// gives nothing and the reason matches the first check it failed; any text
// framed and parsed again comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kevda/services/media/call/call_command_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kevda::CallCommandFrameError;
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  std::string_view json = "untouched";
  const CallCommandFrameError error =
      kevda::ParseCallCommandFrame(message, &json);
  CallCommandFrameError expected = CallCommandFrameError::kNone;
  if (size < 8) {
    expected = CallCommandFrameError::kTooShort;
  } else if (message.substr(0, 4) != "ARTC") {
    expected = CallCommandFrameError::kNotArtc;
  } else {
    const uint32_t length = (uint32_t{data[4]} << 24) |
                            (uint32_t{data[5]} << 16) |
                            (uint32_t{data[6]} << 8) | uint32_t{data[7]};
    if (length != size - 8)
      expected = CallCommandFrameError::kLengthMismatch;
  }
  FUZZ_CHECK(error == expected, "the verdict is not the frame rule's");
  if (error == CallCommandFrameError::kNone) {
    FUZZ_CHECK(json.data() == message.data() + 8 && json.size() == size - 8,
               "the text is not the rest of the message");
    FUZZ_CHECK(kevda::BuildCallCommandFrame(json) == message,
               "an accepted message is not the frame of its text");
  } else {
    FUZZ_CHECK(json.empty(), "a refused message gave a text");
  }

  // Any bytes as the text of a command survive framing.
  const std::string frame = kevda::BuildCallCommandFrame(message);
  std::string_view back;
  FUZZ_CHECK(kevda::ParseCallCommandFrame(frame, &back) ==
                     CallCommandFrameError::kNone &&
                 back == message,
             "a framed text did not come back");
  return 0;
}
