// The text a suggestion's display form marks as matching the typed text: the
// content of its first complete "<span ...>text</span>". The same result as a
// search with "<span[^>]*>([^<]*)</span>" (its first capture), found with
// plain string searches: the standard library's regular expressions recurse
// per character and a long server text overflows the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv::Chat {

// Empty optional when the display form holds no such element.
std::optional<std::string> HighlightFromDisplayStyle(std::string_view style);

// Equal lengths and equal bytes after lower-casing each with the global
// locale's character classification (taken at the first call and kept).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tv::Chat
