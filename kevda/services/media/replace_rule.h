// One highlight rule of a guide text: the words to highlight and the colours
// to show them in. A plain value: it belongs to no looper.
#pragma once

#include <string>

namespace kevda {

struct ReplaceRule {
  // The words of the guide text to highlight.
  std::string text;
  // The colours for the light and the dark theme, as the server sends them.
  std::string color;
  std::string dark_color;
};

}  // namespace kevda
