// Text helpers. Strings are UTF-8; wide strings hold one code point per
// wchar_t (UTF-32 on this platform).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util::stringhelp {

// UTF-8 to wide text. Malformed bytes become U+FFFD, one per bad byte.
std::wstring StringToWString(std::string_view utf8);
// Wide text to UTF-8. Values that are no Unicode scalar value (surrogates,
// beyond U+10FFFF) become U+FFFD.
std::string UnicodeToUtf8(std::wstring_view text);

// Splits at every occurrence of `separator`; empty pieces are kept, so
// "a,,b" gives {"a", "", "b"} and "" gives {""}. An empty separator gives the
// whole text as one piece.
std::vector<std::string> Split(std::string_view text,
                               std::string_view separator);

// Exact, case-sensitive comparison.
bool Equals(std::string_view a, std::string_view b);

}  // namespace util::stringhelp
