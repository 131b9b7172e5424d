// A suggestion's display form, as the server sends it, read for the text it
// marks. Contract: for every text of up to 1 KB (beyond that the reference
// itself recurses too deep), the hand-written search finds exactly the first
// capture of the first match of the regular expression it replaces, and
// finds nothing exactly when the expression does not match.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "fuzz_check.h"
#include "quenmark/models/chat/chat_input_recommend_highlight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024)
    return 0;
  const std::string style(reinterpret_cast<const char*>(data), size);
  static const std::regex reference("<span[^>]*>([^<]*)</span>");
  std::smatch match;
  const bool matched = std::regex_search(style, match, reference);
  const std::optional<std::string> found =
      tv::Chat::HighlightFromDisplayStyle(style);
  FUZZ_CHECK(found.has_value() == matched, "match found exactly when");
  if (matched)
    FUZZ_CHECK(*found == match[1].str(), "the same capture");
  return 0;
}
