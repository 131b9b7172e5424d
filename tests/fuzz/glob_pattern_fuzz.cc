// Glob patterns over window and web-view labels, from capability documents.
//
// Input: a pattern, a line feed, then a label. Contract: a pattern is refused
// exactly when a "[" is left open; a pattern without special characters
// matches only itself; a leading or trailing "*" never loses a match; and no
// pattern takes more than linear-times-pattern time to match (the fuzzer's
// time-out watches that).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/glob_pattern.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using tavelin::config::GlobPattern;

namespace {

// The documented rule for "[": an optional "!", then a "]" that is a member,
// then the set up to the next "]".
bool HasOpenSet(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '[')
      continue;
    size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '!')
      ++j;
    if (j < pattern.size() && pattern[j] == ']')
      ++j;
    size_t close = pattern.find(']', j);
    if (close == std::string_view::npos)
      return true;
    i = close;
  }
  return false;
}

bool HasSpecial(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

bool Matches(const std::string& pattern, std::string_view label) {
  std::optional<GlobPattern> compiled = GlobPattern::Compile(pattern);
  FUZZ_CHECK(compiled.has_value(), "a widened pattern was refused");
  return compiled->Matches(label);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view pattern = input.Until('\n');
  const std::string_view label = input.Rest();

  std::string error;
  std::optional<GlobPattern> compiled = GlobPattern::Compile(pattern, &error);
  FUZZ_CHECK(compiled.has_value() == !HasOpenSet(pattern),
             "a pattern was refused, or taken, against the rule for [");
  if (!compiled) {
    FUZZ_CHECK(!error.empty(), "a refused pattern without a reason");
    return 0;
  }
  FUZZ_CHECK(compiled->text() == pattern, "a pattern lost its text");
  const bool matched = compiled->Matches(label);
  if (!HasSpecial(pattern))
    FUZZ_CHECK(matched == (pattern == label),
               "a plain pattern matched another label, or not its own");
  if (!HasSpecial(label)) {
    std::optional<GlobPattern> own = GlobPattern::Compile(label);
    FUZZ_CHECK(own && own->Matches(label), "a label does not match itself");
  }
  if (matched) {
    FUZZ_CHECK(Matches("*" + std::string(pattern), label),
               "a leading * lost a match");
    FUZZ_CHECK(Matches(std::string(pattern) + "*", label),
               "a trailing * lost a match");
  }
  return 0;
}
