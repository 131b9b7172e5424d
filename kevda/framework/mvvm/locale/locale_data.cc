/*
 * Turns a packed locale into a script, a parent or a yes/no answer by binary search over the
 * constant sorted tables. A language and region go through PackLocale to become the search key,
 * and a miss on the full key falls back to the language alone. The functions keep no state, so
 * they can be called in any order.
 */
#include "kevda/framework/mvvm/locale/locale_data.h"

#include <algorithm>

#include "kevda/framework/mvvm/locale/locale_tables.h"

namespace kevda::locale_data {

namespace {

// std::lower_bound gives the first entry not below the key, so a hit still needs the end check and
// then the equality check, in that order.
const LikelyScriptEntry* FindLikely(uint32_t packed) {
  const LikelyScriptEntry* end = kLikelyScripts + kLikelyScriptCount;
  const LikelyScriptEntry* it =
      std::lower_bound(kLikelyScripts, end, packed,
                       [](const LikelyScriptEntry& entry, uint32_t key) {
                         return entry.packed < key;
                       });
  return it != end && it->packed == packed ? it : nullptr;
}

// An index outside the table gives the all-zero code, which ScriptText reads as empty.
ScriptCode CodeAt(uint8_t index) {
  ScriptCode code{};
  if (index < kScriptCodeCount)
    std::copy_n(kScriptCodes[index], code.size(), code.begin());
  return code;
}

}  // namespace

ScriptCode ComputeScript(std::string_view language, std::string_view region) {
  if (language.empty())
    return ScriptCode{};
  uint32_t packed = PackLocale(language, region);
  if (const LikelyScriptEntry* hit = FindLikely(packed))
    return CodeAt(hit->script_index);
  // en-GB packs to 0x656E4742 and has no row of its own, so the second search uses 0x656E0000 and
  // finds Latn. Without a region both keys would be the same.
  if (!region.empty()) {
    if (const LikelyScriptEntry* hit = FindLikely(LanguageOnly(packed)))
      return CodeAt(hit->script_index);
  }
  return ScriptCode{};
}

uint32_t FindParent(uint32_t packed, std::string_view script) {
  // The language alone is the top of the tree; the 0 ends the walk in FindAncestors.
  if ((packed & 0xFFFFu) == 0)
    return 0;
  for (size_t i = 0; i < kScriptParentsCount; ++i) {
    const ScriptParents& row = kScriptParents[i];
    if (script != row.script)
      continue;
    const ParentEntry* end = row.entries + row.count;
    const ParentEntry* it = std::lower_bound(
        row.entries, end, packed, [](const ParentEntry& entry, uint32_t key) {
          return entry.packed < key;
        });
    return it != end && it->packed == packed ? it->parent
                                             : LanguageOnly(packed);
  }
  return LanguageOnly(packed);
}

bool IsRepresentative(uint32_t packed, std::string_view script) {
  if (script.size() != 4)
    return false;
  uint32_t letters = 0;
  for (char c : script)
    letters = letters << 8 | static_cast<uint8_t>(c);
  // en-US in Latn gives 0x656E5553 above 0x4C61746E, the layout the table is sorted by.
  const uint64_t key = static_cast<uint64_t>(packed) << 32 | letters;
  const uint64_t* end = kRepresentativeLocales + kRepresentativeLocaleCount;
  return std::binary_search(kRepresentativeLocales, end, key);
}

}  // namespace kevda::locale_data
