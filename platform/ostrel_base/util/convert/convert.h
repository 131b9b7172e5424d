// Small value conversions.
#pragma once

#include <string>
#include <string_view>

namespace util::convert {

// ASCII lower case; bytes of multi-byte characters are left as they are.
std::string ToLower(std::string_view text);

}  // namespace util::convert
