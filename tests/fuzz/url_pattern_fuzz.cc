// URL patterns of capability documents, and the addresses of the pages they
// are matched against.
//
// Input: a pattern, a line feed, then an address. Contract: compiling and
// matching never crash and stay fast; a pattern without "*" matches the
// address it was written from; widening a pattern's host with a leading "*"
// never loses a match; the wildcard matcher follows its one rule.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/url_pattern.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using tavelin::config::UrlPattern;
using tavelin::config::WildcardMatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view pattern = input.Until('\n');
  const std::string_view url = input.Rest();

  // The wildcard rule alone.
  if (pattern.find('*') == std::string_view::npos)
    FUZZ_CHECK(WildcardMatch(pattern, url) == (pattern == url),
               "a pattern without * matched other text");
  FUZZ_CHECK(WildcardMatch("*", url), "* did not match everything");
  if (WildcardMatch(pattern, url)) {
    FUZZ_CHECK(WildcardMatch("*" + std::string(pattern), url),
               "a leading * lost a match");
    FUZZ_CHECK(WildcardMatch(std::string(pattern) + "*", url),
               "a trailing * lost a match");
  }

  std::string error;
  std::optional<UrlPattern> compiled = UrlPattern::Compile(pattern, &error);
  if (!compiled) {
    FUZZ_CHECK(!error.empty(), "a refused pattern without a reason");
  } else {
    FUZZ_CHECK(compiled->text() == pattern, "a pattern lost its text");
    const bool matched = compiled->Matches(url);
    if (pattern.find('*') == std::string_view::npos && url == pattern)
      FUZZ_CHECK(matched, "a pattern does not match its own address");
    (void)matched;
  }

  // The input's address as a pattern of its own.
  if (url.find('*') == std::string_view::npos) {
    if (std::optional<UrlPattern> own = UrlPattern::Compile(url))
      FUZZ_CHECK(own->Matches(url), "an address does not match itself");
  }
  return 0;
}
