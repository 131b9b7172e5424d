#include "kevda/util/string_to_uint64.h"

#include <limits>
#include <sstream>

namespace kevda {

namespace {

bool IsNumber(const std::string& text) {
  size_t digits = 0;
  size_t dots = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++dots;
    else if (!(c == '-' && i == 0))
      return false;
  }
  return digits > 0 && dots <= 1;
}

}  // namespace

uint64_t StringToUInt64(const std::string& text) {
  if (!IsNumber(text) || text[0] == '-' || text[0] == '.')
    return 0;
  std::istringstream stream(text);
  uint64_t value = 0;
  stream >> value;
  if (stream.fail())
    return value == std::numeric_limits<uint64_t>::max() ? value : 0;
  return value;
}

}  // namespace kevda
