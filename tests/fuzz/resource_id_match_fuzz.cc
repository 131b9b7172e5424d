// Resource URLs, from the server and from pages, read for their resource id.
//
// Input: the URL, at most 1 KB (std::regex itself recurses per character and
// is only the reference here). Contract: the single-pass match finds the same
// capture as std::regex_search with "resource\S+=([^&]+)", or none exactly
// when that finds none.

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_check.h"
#include "quenmark/models/project/resource_id_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024)
    return 0;
  const std::string url(reinterpret_cast<const char*>(data), size);
  static const std::regex pattern("resource\\S+=([^&]+)",
                                  std::regex::ECMAScript);
  std::smatch reference;
  const bool found = std::regex_search(url, reference, pattern);
  const auto match = tv::knowledge::MatchResourceId(url);
  FUZZ_CHECK(match.has_value() == found, "found by one matcher only");
  if (found) {
    FUZZ_CHECK(static_cast<size_t>(reference.position(1)) == match->begin,
               "capture starts elsewhere");
    FUZZ_CHECK(static_cast<size_t>(reference.length(1)) == match->length,
               "capture of another length");
  }
  return 0;
}
