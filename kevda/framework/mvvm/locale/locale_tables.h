// The constant tables behind the locale lookups (locale_data.h), generated
// at build time from idl/locale/locale_tables.txt. Every table is sorted by
// its key, with no key twice, so a lookup is one binary search and allocates
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kevda::locale_data {

struct LikelyScriptEntry {
  uint32_t packed;       // language, or language and region
  uint8_t script_index;  // into kScriptCodes
};

struct ParentEntry {
  uint32_t packed;
  uint32_t parent;
};

struct ScriptParents {
  char script[5];
  const ParentEntry* entries;
  size_t count;
};

// Four letters and a terminating zero each.
extern const char kScriptCodes[][5];
extern const size_t kScriptCodeCount;

extern const LikelyScriptEntry kLikelyScripts[];
extern const size_t kLikelyScriptCount;

// Searched in order: the first row of a script decides.
extern const ScriptParents kScriptParents[];
extern const size_t kScriptParentsCount;

// packed << 32 | the four script letters read big-endian.
extern const uint64_t kRepresentativeLocales[];
extern const size_t kRepresentativeLocaleCount;

}  // namespace kevda::locale_data
