// Which candidate value of a resource suits a view best (internal to kevda).
// The view's brightness and resource scale are passed on their own so that
// every rule can be exercised, although a Configuration has no setters for
// them.
#pragma once

#include <cstdint>

#include "kevda/framework/mvvm/locale/locale.h"
#include "kevda/framework/mvvm/locale/resource_locale.h"

namespace kevda {

// What a lookup reads of one candidate's resource configuration.
struct CandidateFacts {
  const ResourceLocale* locale = nullptr;
  int32_t night = 0;     // 0: any brightness; 1: night only; else: not night
  uint32_t density = 0;  // dots per inch; 0 counts as 160
};

// What a lookup is for.
struct SelectionTarget {
  static SelectionTarget Of(const Configuration& configuration);

  const Configuration* configuration = nullptr;  // its locale list counts
  int32_t brightness = 0;                        // 1 is night
  double resource_scale = 1.0;                   // 0.0 counts as 1.0
};

bool CandidateMatches(const CandidateFacts& candidate,
                      const SelectionTarget& target);

// Whether `a` (the newcomer) beats `b` (the best so far); both matched. A
// worse locale does not end the comparison: density or night mode can still
// win it.
bool CandidateIsBetter(const CandidateFacts& a,
                       const CandidateFacts& b,
                       const SelectionTarget& target);

}  // namespace kevda
