#include "kevda/utils/string_to_int.h"

#include <limits>
#include <sstream>

namespace kevda {

int64_t StringToInt64(const std::string& text) {
  if (text.empty())
    return 0;
  std::istringstream stream(text);
  int64_t value = 0;
  stream >> value;
  // A stream that overflowed holds the limit; one that read nothing, 0.
  return value;
}

}  // namespace kevda
