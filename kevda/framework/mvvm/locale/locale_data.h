// Lookups over the locale tables: the likely script of a language, the
// parent of a locale in the locale tree of a script, and whether a locale is
// the representative one of its language and script.
//
// Locales are packed into 32 bits: the first two bytes of the language in
// the high half, the first two bytes of the region in the low half, a
// missing byte counting as 0. Nothing is re-cased, so a language written in
// capitals or a lower-case region does not hit the tables. Read-only; any
// thread may call these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kevda::locale_data {

// The longest parent chain (the locale itself down to its language alone)
// that the tables hold; the matcher's walk buffers are this long. The
// generated tables refuse to build when a chain outgrows it.
inline constexpr size_t kMaxParentChainLength = 4;

constexpr uint32_t PackLocale(std::string_view language,
                              std::string_view region) {
  auto byte = [](std::string_view text, size_t i) -> uint32_t {
    return i < text.size() ? static_cast<uint8_t>(text[i]) : 0u;
  };
  return byte(language, 0) << 24 | byte(language, 1) << 16 |
         byte(region, 0) << 8 | byte(region, 1);
}

constexpr uint32_t LanguageOnly(uint32_t packed) {
  return packed & 0xFFFF0000u;
}

// Four script letters; all zero when no script is known.
using ScriptCode = std::array<char, 4>;

// The four letters as text, empty for the all-zero code.
inline std::string_view ScriptText(const ScriptCode& code) {
  return code[0] ? std::string_view(code.data(), code.size())
                 : std::string_view();
}

// The likely script of language-region, else of the language alone.
ScriptCode ComputeScript(std::string_view language, std::string_view region);

// The parent of `packed` under `script` (empty or four letters); 0 when
// `packed` has no region.
uint32_t FindParent(uint32_t packed, std::string_view script);

// Whether language-region written in `script` is representative; never for
// an empty script.
bool IsRepresentative(uint32_t packed, std::string_view script);

}  // namespace kevda::locale_data
