/*
 * Decides which tagged resource configurations suit the requested locale and ranks those that do.
 * A ResourceLocale works out its likely script once, when made; MatchesLocale then filters by
 * language, script and region, and IsLocaleBetterThan ranks two entries that passed the filter.
 * The ranking goes through CompareRegions, which climbs the parent chains with FindAncestors.
 * Nothing is shared between calls except the constant tables.
 */
#include "kevda/framework/mvvm/locale/resource_locale.h"

#include "kevda/framework/mvvm/locale/locale_data.h"

namespace kevda {

namespace {

using locale_data::kMaxParentChainLength;
using locale_data::PackLocale;

// es-US, es-MX and es-419; the last one only ever comes from the tables.
constexpr uint32_t kEsUS = PackLocale("es", "US");
constexpr uint32_t kEsMX = PackLocale("es", "MX");
constexpr uint32_t kEs419 = 0x6573A424u;

// es-419 itself is left out: it is what these two are replaced by, and CompareRegions tests for it
// separately.
bool IsEsAmericas(uint32_t packed) {
  return packed == kEsUS || packed == kEsMX;
}

// Distance of `packed` to the request chain: the steps from `packed` to the
// first chain member it reaches plus that member's position in the chain.
int FindDistance(uint32_t packed,
                 std::string_view script,
                 const uint32_t* request_chain,
                 size_t chain_length) {
  // The walk counts its starting member, hence the 1 taken off. With the request chain en-AU,
  // en-001, en, the region GB visits en-GB and en-001 and stops at position 1: 2 + 1 - 1 = 2. US
  // visits en-US and en and stops at position 2, giving 3, so GB is nearer.
  AncestorWalk walk =
      FindAncestors(packed, script, request_chain, chain_length, nullptr, 0);
  return static_cast<int>(walk.count) + walk.stop_index - 1;
}

}  // namespace

ResourceLocale::ResourceLocale() : locale_("", "") {}

ResourceLocale::ResourceLocale(const std::string& tag)
    : has_tag_(true), locale_(Locale::ForLanguageTag(tag)) {
  if (locale_.script().empty()) {
    locale_data::ScriptCode code =
        locale_data::ComputeScript(locale_.language(), locale_.region());
    // ScriptText returns a view into the local `code`, so the letters have to be copied into the
    // member before the constructor ends.
    computed_script_ = std::string(locale_data::ScriptText(code));
  }
}

AncestorWalk FindAncestors(uint32_t packed,
                           std::string_view script,
                           const uint32_t* stops,
                           size_t stop_count,
                           uint32_t* out,
                           size_t out_capacity) {
  AncestorWalk walk;
  uint32_t current = packed;
  // The tables hold no chain longer than kMaxParentChainLength (their
  // generator refuses one), so the bound only guards against a cycle.
  while (walk.count < kMaxParentChainLength) {
    // A full or absent buffer stops the writing, not the walk; the count goes on rising.
    if (out && walk.count < out_capacity)
      out[walk.count] = current;
    ++walk.count;
    for (size_t i = 0; i < stop_count; ++i) {
      // The stops are tested before moving up, so `packed` itself can be the match, with a count
      // of 1.
      if (stops[i] == current) {
        walk.stop_index = static_cast<int>(i);
        return walk;
      }
    }
    current = locale_data::FindParent(current, script);
    if (current == 0)
      break;
  }
  return walk;
}

int32_t CompareRegions(std::string_view left,
                       std::string_view right,
                       std::string_view language,
                       std::string_view script,
                       std::string_view region) {
  uint32_t left_p = PackLocale(language, left);
  uint32_t right_p = PackLocale(language, right);
  // Both sides carry the same language, so the region halves alone tell them apart.
  if ((left_p & 0xFFFFu) == (right_p & 0xFFFFu))
    return 0;
  const uint32_t request = PackLocale(language, region);

  // es-US and es-MX are taken as the Latin American Spanish they stand for
  // when the other side is European.
  if (IsEsAmericas(left_p) && !IsEsAmericas(right_p) && right_p != kEs419) {
    // If both sides are es-US or es-MX, or the other is es-419 already, they stay as written;
    // replacing them would make the two sides equal and lose the difference.
    left_p = kEs419;
  } else if (IsEsAmericas(right_p) && !IsEsAmericas(left_p) &&
             left_p != kEs419) {
    right_p = kEs419;
  }

  uint32_t chain[kMaxParentChainLength];
  // The order fixes the meaning of stop_index below: 0 is left, 1 is right. A side that is the
  // request or one of its ancestors wins at once, the nearer one first. For zh-MO under Hant the
  // walk reaches zh-HK, so HK beats TW.
  const uint32_t sides[2] = {left_p, right_p};
  AncestorWalk walk =
      FindAncestors(request, script, sides, 2, chain, kMaxParentChainLength);
  if (walk.stop_index == 0)
    return 1;
  if (walk.stop_index == 1)
    return -1;

  // Neither side stopped the walk, so `chain` now holds the request's full chain and can serve as
  // the stop list.
  const int left_distance = FindDistance(left_p, script, chain, walk.count);
  const int right_distance = FindDistance(right_p, script, chain, walk.count);
  if (left_distance != right_distance)
    return right_distance - left_distance;

  const bool left_representative =
      locale_data::IsRepresentative(left_p, script);
  const bool right_representative =
      locale_data::IsRepresentative(right_p, script);
  if (left_representative != right_representative)
    return left_representative ? 1 : -1;

  // The last resort is the smaller packed value. For AT against CH this is 0x4348 - 0x4154 = 500,
  // so AT on the left wins. The language halves cancel out, which keeps the difference within the
  // signed range.
  return static_cast<int32_t>(right_p - left_p);
}

bool MatchesLocale(const ResourceLocale& entry,
                   const Configuration& configuration) {
  if (!entry.has_tag() || configuration.locales().Empty())
    return true;
  const Locale& requested = configuration.locales().Get(0);
  const Locale& own = entry.locale();
  if (requested.language() != own.language())
    return false;
  if (!requested.script().empty()) {
    const std::string& script =
        own.script().empty() ? entry.ComputedScript() : own.script();
    // A known script settles the matter and the region is ignored: en-Latn-AU accepts en-GB. With
    // no script known, the region test below decides.
    if (!script.empty())
      return script == requested.script();
  }
  return own.region().empty() || own.region() == requested.region();
}

bool IsLocaleBetterThan(const ResourceLocale& a,
                        const ResourceLocale& b,
                        const Configuration& configuration) {
  if (configuration.locales().Empty())
    return false;
  if (!a.has_tag() && !b.has_tag())
    return false;
  const Locale& requested = configuration.locales().Get(0);
  // Both entries passed MatchesLocale, so their languages differ when one of them is untagged; the
  // one that names a language wins.
  if (a.locale().language() != b.locale().language())
    return !a.locale().language().empty();

  int32_t regions = CompareRegions(a.locale().region(), b.locale().region(),
                                   requested.language(), requested.script(),
                                   requested.region());
  if (regions != 0)
    return regions > 0;

  // Variants compare as whole strings, so a request without one prefers the entry without one.
  const bool a_variant = a.locale().variant() == requested.variant();
  const bool b_variant = b.locale().variant() == requested.variant();
  if (a_variant != b_variant)
    return a_variant;
  // A tie is false in both directions, which keeps the comparison strict.
  return false;
}

}  // namespace kevda
