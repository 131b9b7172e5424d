// Language identifiers (the language, script, region and variant subtags
// of BCP 47) and language negotiation with the matching strategy: each
// requested language takes at most one available language, found in passes
// from the exact match to ever looser ones, and the default is appended
// when it is not among the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelin::locale {

struct LanguageId {
  std::string language;               // lower case; "und" when undetermined
  std::optional<std::string> script;  // title case
  std::optional<std::string> region;  // upper case
  std::vector<std::string> variants;  // lower case

  // "zh-Hant-HK"
  std::string ToString() const;
  friend bool operator==(const LanguageId&, const LanguageId&) = default;
};

// Accepts "-" or "_" between subtags; none for anything else.
std::optional<LanguageId> ParseLanguageId(std::string_view text);

std::vector<LanguageId> NegotiateMatching(
    const std::vector<LanguageId>& requested,
    const std::vector<LanguageId>& available,
    const LanguageId& default_language);

}  // namespace tavelin::locale
