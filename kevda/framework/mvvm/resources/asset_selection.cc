#include "kevda/framework/mvvm/resources/asset_selection.h"

#include <cmath>

namespace kevda {

namespace {

double DensityScale(uint32_t density) {
  return density == 0 ? 1.0 : density / 160.0;
}

}  // namespace

SelectionTarget SelectionTarget::Of(const Configuration& configuration) {
  SelectionTarget target;
  target.configuration = &configuration;
  target.brightness = configuration.brightness();
  target.resource_scale = configuration.resource_screen_scale();
  return target;
}

bool CandidateMatches(const CandidateFacts& candidate,
                      const SelectionTarget& target) {
  if (!MatchesLocale(*candidate.locale, *target.configuration))
    return false;
  if (candidate.night == 0)
    return true;
  return (target.brightness == 1) == (candidate.night == 1);
}

bool CandidateIsBetter(const CandidateFacts& a,
                       const CandidateFacts& b,
                       const SelectionTarget& target) {
  if (IsLocaleBetterThan(*a.locale, *b.locale, *target.configuration))
    return true;
  if (a.density != b.density) {
    const double sa = DensityScale(a.density);
    const double sb = DensityScale(b.density);
    const double scale =
        target.resource_scale == 0.0 ? 1.0 : target.resource_scale;
    if (sa == sb && sb == scale)
      return false;
    const double ea = std::fabs(sa - scale);
    const double eb = std::fabs(sb - scale);
    if (std::fabs(ea - eb) < 1e-6)
      return sa > sb;  // equally near: the denser one
    return ea < eb;
  }
  if (a.night == b.night || target.brightness != 1)
    return a.night != b.night && a.night != 0 && b.night == 0;
  return a.night == 1;
}

}  // namespace kevda
