#include "quenmark/models/chat/chat_input_recommend_highlight.h"

#include <locale>

namespace tv::Chat {

std::optional<std::string> HighlightFromDisplayStyle(std::string_view style) {
  constexpr std::string_view kOpen = "<span";
  constexpr std::string_view kClose = "</span>";
  constexpr size_t kNone = std::string_view::npos;
  // An opening tag ends at the first '>' after "<span" (the tag's text
  // holds none), and its content at the first '<' after that; the match
  // needs "</span>" right there. Otherwise the search resumes at the next
  // "<span". Both ends only move forward, so the whole is linear.
  size_t gt = kNone;
  size_t lt = kNone;
  size_t checked_gt = kNone;
  for (size_t open = style.find(kOpen); open != kNone;
       open = style.find(kOpen, open + 1)) {
    if (gt == kNone || gt < open + kOpen.size()) {
      gt = style.find('>', open + kOpen.size());
      if (gt == kNone)
        return std::nullopt;  // no later "<span" has a '>' after it either
    }
    if (checked_gt != gt) {
      lt = style.find('<', gt + 1);
      checked_gt = gt;
    }
    if (lt == kNone)
      return std::nullopt;  // no content of any later tag ends in a '<'
    if (style.substr(lt, kClose.size()) == kClose)
      return std::string(style.substr(gt + 1, lt - gt - 1));
  }
  return std::nullopt;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  static const std::ctype<char>& facet =
      std::use_facet<std::ctype<char>>(std::locale());
  for (size_t i = 0; i < a.size(); ++i) {
    if (facet.tolower(a[i]) != facet.tolower(b[i]))
      return false;
  }
  return true;
}

}  // namespace tv::Chat
