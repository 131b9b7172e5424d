// The well-formedness parser of language tags behind Locale::ForLanguageTag.
//
// Follows the BCP 47 grammar: language, up to three extended languages,
// script, region, variants, extensions and private use, each subtag kept as
// written. Grandfathered tags are replaced by their preferred form before
// parsing. Parsing stops at the first subtag that does not fit; what was
// accepted before it stays in the result and the status tells where and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kevda {

struct ParseStatus {
  // Offset just past the last accepted subtag.
  size_t parse_length = 0;
  // Offset of the subtag at which parsing failed; -1 while there is no error.
  int64_t error_index = -1;
  std::string error_message;

  bool IsError() const { return error_index != -1; }
};

class LanguageTag {
 public:
  // Offsets in `status` count bytes of the tag as parsed: of the preferred
  // form when `tag` is grandfathered.
  static LanguageTag Parse(const std::string& tag, ParseStatus& status);

  const std::string& language() const { return language_; }
  const std::string& script() const { return script_; }
  const std::string& region() const { return region_; }
  // The whole private-use sequence ("x-..."), or empty.
  const std::string& privateuse() const { return privateuse_; }
  const std::vector<std::string>& extlangs() const { return extlangs_; }
  const std::vector<std::string>& variants() const { return variants_; }
  // One element per extension sequence, singleton and subtags joined by "-".
  const std::vector<std::string>& extensions() const { return extensions_; }

 private:
  friend class LanguageTagParser;

  std::string language_;
  std::string script_;
  std::string region_;
  std::string privateuse_;
  std::vector<std::string> extlangs_;
  std::vector<std::string> variants_;
  std::vector<std::string> extensions_;
};

}  // namespace kevda
