/*
 * Checks the generated locale tables and the lookups built on them against fixed expectations. The
 * first test covers the shape of the data: sizes, key order and index ranges, which the binary
 * searches depend on. The others run tables of cases through PackLocale, ComputeScript, FindParent
 * and IsRepresentative, including misses caused by letter case, by empty input and by scripts of
 * the wrong length.
 */
#include "kevda/framework/mvvm/locale/locale_data.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/locale/locale_tables.h"

namespace kevda::locale_data {
namespace {

// Packs a tag written "ll" or "ll-RR".
uint32_t P(std::string_view tag) {
  // A tag without a dash is a language alone and gets a zero low half. The tag is split at the
  // first dash, so a script must not be written in it.
  size_t dash = tag.find('-');
  if (dash == std::string_view::npos)
    return PackLocale(tag, "");
  return PackLocale(tag.substr(0, dash), tag.substr(dash + 1));
}

// Values the tables write in their three-letter form.
constexpr uint32_t kEn001 = 0x656E8400u;
constexpr uint32_t kEn150 = 0x656E80A1u;
// PackLocale("es", "419") would give 0x65733431, from the bytes "41", so this key cannot be made
// with P and is written out.
constexpr uint32_t kEs419 = 0x6573A424u;
constexpr uint32_t kAr015 = 0x61729420u;

TEST(LocaleTablesTest, SizesAndOrderMatchTheData) {
  EXPECT_EQ(kScriptCodeCount, 105u);
  EXPECT_STREQ(kScriptCodes[46], "Latn");
  EXPECT_STREQ(kScriptCodes[104], "~~~B");

  // Two-letter languages are what a lookup can reach: 186 alone, 44 with a
  // region. The rest are samples of the three-letter form.
  size_t language_only = 0, with_region = 0, three_letter = 0;
  for (size_t i = 0; i < kLikelyScriptCount; ++i) {
    uint32_t packed = kLikelyScripts[i].packed;
    // ASCII letters lie below 0x80, so a packed two-letter language leaves the top bit clear. This
    // test must come before the region test, or a three-letter row with a region would be counted
    // among the two-letter ones.
    if (packed & 0x80000000u)
      ++three_letter;
    else if (packed & 0xFFFFu)
      ++with_region;
    else
      ++language_only;
    // CodeAt answers an index out of range with an empty script, so a bad index would otherwise
    // look like an unknown script.
    ASSERT_LT(kLikelyScripts[i].script_index, kScriptCodeCount);
    if (i > 0) {
      // Strictly less covers both order and uniqueness. std::lower_bound needs the order, and a
      // repeated key would hide its second row.
      ASSERT_LT(kLikelyScripts[i - 1].packed, packed)
          << "unsorted or repeated at " << i;
    }
  }
  EXPECT_EQ(language_only, 186u);
  EXPECT_EQ(with_region, 44u);
  EXPECT_EQ(three_letter, 6u);

  const struct {
    const char* script;
    size_t count;
  } kParentRows[] = {
      {"Latn", 127}, {"Arab", 6}, {"Deva", 1}, {"Hant", 1}, {"~~~B", 1}};
  // The loop below indexes kParentRows by the table's own count, so a mismatch has to end the test
  // here.
  ASSERT_EQ(kScriptParentsCount, std::size(kParentRows));
  for (size_t i = 0; i < kScriptParentsCount; ++i) {
    EXPECT_STREQ(kScriptParents[i].script, kParentRows[i].script);
    EXPECT_EQ(kScriptParents[i].count, kParentRows[i].count);
    EXPECT_TRUE(
        std::is_sorted(kScriptParents[i].entries,
                       kScriptParents[i].entries + kScriptParents[i].count,
                       [](const ParentEntry& a, const ParentEntry& b) {
                         return a.packed < b.packed;
                       }));
  }

  EXPECT_EQ(kRepresentativeLocaleCount, 203u);
  // The predicate looks for a neighbour pair that is equal or descending. Getting the end back
  // means there is none, so the keys rise strictly.
  EXPECT_TRUE(
      std::adjacent_find(kRepresentativeLocales,
                         kRepresentativeLocales + kRepresentativeLocaleCount,
                         [](uint64_t a, uint64_t b) { return a >= b; }) ==
      kRepresentativeLocales + kRepresentativeLocaleCount);
}

TEST(LocaleTablesTest, PackingKeepsTheFirstTwoBytesAsWritten) {
  EXPECT_EQ(PackLocale("en", "US"), 0x656E5553u);
  EXPECT_EQ(PackLocale("en", ""), 0x656E0000u);
  EXPECT_EQ(PackLocale("", "US"), 0x00005553u);
  // The third byte is dropped on both sides: "fil" packs as "fi" and "419" as "41".
  EXPECT_EQ(PackLocale("fil", "419"), PackLocale("fi", "41"));
  EXPECT_EQ(PackLocale("e", "U"), 0x65005500u);
  EXPECT_NE(PackLocale("EN", ""), PackLocale("en", ""));
}

TEST(LocaleTablesTest, ComputeScriptFallsBackToTheLanguageAlone) {
  const struct {
    const char* language;
    const char* region;
    const char* script;  // "" for none
  } kCases[] = {
      {"en", "", "Latn"},
      {"en", "GB", "Latn"},  // through the language-only
                             // row
      {"zh", "TW", "Hant"},
      {"zh", "HK", "Hant"},
      {"zh", "MO", "Hant"},
      {"zh", "", "Hans"},
      {"zh", "CN", "Hans"},
      {"sr", "", "Cyrl"},
      {"sr", "ME", "Latn"},
      {"pa", "PK", "Arab"},
      {"pa", "IN", "Guru"},
      {"ja", "", "Jpan"},
      {"hy", "", "Armn"},
      {"en", "XA", "~~~A"},
      {"ar", "XB", "~~~B"},
      {"fil", "", "Latn"},  // only "fi" counts
      {"yue", "HK", ""},    // "yu" is not in the table
      {"yue", "", ""},
      {"EN", "", ""},        // capitals miss
      {"en", "us", "Latn"},  // the region misses, the language hits
      {"", "US", ""},
      {"", "", ""},
      {"xx", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.language) + "-" + c.region);
    ScriptCode code = ComputeScript(c.language, c.region);
    EXPECT_EQ(ScriptText(code), c.script);
    // ScriptText looks at the first byte alone, so the whole array is compared as well to show
    // that the other three bytes are zero too.
    if (!*c.script) {
      EXPECT_EQ(code, ScriptCode{});
    }
  }
}

// The first four rows climb one chain under Latn: en-AT, en-150, en-001, en, then 0. Those four
// members are as many as kMaxParentChainLength allows. With a script that has no row, or a key
// missing from its row, the parent is the language alone.
TEST(LocaleTablesTest, ParentsFollowTheScriptTree) {
  const struct {
    uint32_t packed;
    const char* script;
    uint32_t parent;
  } kCases[] = {
      {P("en-AT"), "Latn", kEn150},
      {kEn150, "Latn", kEn001},
      {kEn001, "Latn", P("en")},
      {P("en"), "Latn", 0},
      {P("en-GB"), "Latn", kEn001},
      {P("en-US"), "Latn", P("en")},
      {P("en-AT"), "Cyrl", P("en")},
      {P("en-AT"), "", P("en")},
      {P("es-AR"), "Latn", kEs419},
      {P("pt-AO"), "Latn", P("pt-PT")},
      {P("nb"), "Latn", 0},  // language-only keys are never looked up
      {P("hi"), "Deva", 0},
      {P("ar-DZ"), "Arab", kAr015},
      {P("ar-XB"), "~~~B", kAr015},
      {P("zh-MO"), "Hant", P("zh-HK")},
      {P("zh-MO"), "Hans", P("zh")},
      {P("zh-MO"), "hant", P("zh")},  // script codes compare exactly
  };
  for (const auto& c : kCases) {
    // std::hex prints the packed key as the constants above are written, so a failing row can be
    // found by its value.
    SCOPED_TRACE(testing::Message() << std::hex << c.packed << " " << c.script);
    EXPECT_EQ(FindParent(c.packed, c.script), c.parent);
  }
}

// The script is part of the key, which is why en-GB can be representative in both Latn and Shaw
// while zh-TW is so in Hant and not in Hans. The empty script, "Lat" and "Latin" are turned away
// by their length before any search.
TEST(LocaleTablesTest, RepresentativeLocalesNeedTheirScript) {
  const struct {
    const char* tag;
    const char* script;
    bool representative;
  } kCases[] = {
      {"en-US", "Latn", true},  {"en-GB", "Latn", true},
      {"en-GB", "Shaw", true},  {"zh-TW", "Hant", true},
      {"tk-TM", "Latn", true},  {"hy-AM", "Armn", true},
      {"pt-BR", "Latn", true},  {"pt-PT", "Latn", false},
      {"en-AU", "Latn", false}, {"en-US", "", false},
      {"en-US", "Lat", false},  {"en-US", "Latin", false},
      {"zh-TW", "Hans", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.script);
    EXPECT_EQ(IsRepresentative(P(c.tag), c.script), c.representative);
  }
}

}  // namespace
}  // namespace kevda::locale_data
