// printf-style format texts of the resources file, which come from a file on
// disk and not from the program.
//
// Input: one byte n (arguments, 0 to 7), n arguments (a kind byte, then 8
// bytes of value or a text up to NUL), then the format text. Contract: no
// format text reads past its arguments, crashes or grows without bound; a
// refusal leaves the output empty; text without conversions comes out as it
// went in.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/framework/mvvm/resources/resources.h"

using kevda::FormatArg;

namespace {

uint64_t Bits(fuzz::Input& input) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | input.Byte();
  return v;
}

FormatArg NextArg(fuzz::Input& input) {
  const uint8_t kind = input.Byte();
  switch (kind % 8) {
    case 0:
      return FormatArg::Of(static_cast<int32_t>(Bits(input)));
    case 1:
      return FormatArg::Of(static_cast<int64_t>(Bits(input)));
    case 2:
      return FormatArg::Of(static_cast<uint32_t>(Bits(input)));
    case 3:
      return FormatArg::Of(static_cast<uint64_t>(Bits(input)));
    case 4: {
      uint64_t bits = Bits(input);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return FormatArg::Of(d);
    }
    case 5: {
      uint32_t bits = static_cast<uint32_t>(Bits(input));
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return FormatArg::Of(f);
    }
    case 6:
      return FormatArg::Of(static_cast<int8_t>(input.Byte()));
    default:
      return FormatArg::Of(std::string(input.Until('\0')));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const size_t count = input.Byte() % 8;
  std::vector<FormatArg> args;
  for (size_t i = 0; i < count; ++i)
    args.push_back(NextArg(input));
  const std::string_view format = input.Rest();

  std::string out = "not empty";
  const bool ok = kevda::FormatResourceText(format, args, &out);
  if (!ok)
    FUZZ_CHECK(out.empty(), "a refused format left output behind");
  FUZZ_CHECK(out.size() <= (1u << 20), "a format grew beyond its bound");
  if (format.find('%') == std::string_view::npos) {
    FUZZ_CHECK(ok && out == format,
               "text without conversions did not come out unchanged");
  }
  return 0;
}
