// Whether the locale of one resource configuration suits a view's
// configuration, and which of two suitable ones suits it better.
//
// Only the first locale of the view's list (the requested locale) counts,
// with its script as written: nothing completes a request with a likely
// script. An entry's own likely script is computed once, when it is made.
// No function here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kevda/framework/mvvm/locale/locale.h"

namespace kevda {

// The locale part of one resource configuration.
class ResourceLocale {
 public:
  // A configuration without a language tag: it suits every locale.
  ResourceLocale();
  // A configuration tagged `tag` (parsed as Locale::ForLanguageTag does).
  explicit ResourceLocale(const std::string& tag);

  bool has_tag() const { return has_tag_; }
  const Locale& locale() const { return locale_; }
  // The likely script of the tag's language and region: empty without a
  // tag, when the tag names its own script, or when none is known.
  const std::string& ComputedScript() const { return computed_script_; }

 private:
  bool has_tag_ = false;
  Locale locale_;
  std::string computed_script_;
};

// Whether `entry` suits the requested locale of `configuration`.
bool MatchesLocale(const ResourceLocale& entry,
                   const Configuration& configuration);

// Whether `a` suits the requested locale strictly better than `b`; both have
// passed MatchesLocale.
bool IsLocaleBetterThan(const ResourceLocale& a,
                        const ResourceLocale& b,
                        const Configuration& configuration);

// Positive when region `left` suits the request (language, script, region)
// better than `right`, negative when `right` does, 0 when their first two
// bytes are equal. Only the sign means anything.
int32_t CompareRegions(std::string_view left,
                       std::string_view right,
                       std::string_view language,
                       std::string_view script,
                       std::string_view region);

struct AncestorWalk {
  size_t count = 0;     // chain members visited
  int stop_index = -1;  // position in the stop list of the member it stopped at
};

// Walks the parent chain of `packed` under `script` until a member equals one
// of `stops` (the first in list order wins) or the chain ends. Visited members
// are written to `out` while they fit in `out_capacity`.
AncestorWalk FindAncestors(uint32_t packed,
                           std::string_view script,
                           const uint32_t* stops,
                           size_t stop_count,
                           uint32_t* out,
                           size_t out_capacity);

}  // namespace kevda
