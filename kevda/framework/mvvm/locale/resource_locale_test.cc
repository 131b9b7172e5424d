/*
 * Tests resource matching from the outside in: the computed script of an entry, the filter, the
 * ranking, and then the region comparison and ancestor walk beneath them. Requests and entries are
 * built from tags by the helpers at the top, so the parser and the real tables take part in the
 * results. Ranking cases are checked in both directions, since an order that held one way alone
 * could not be used to pick a winner.
 */
#include "kevda/framework/mvvm/locale/resource_locale.h"

#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/locale/locale_data.h"

namespace kevda {
namespace {

// The script of the request is set when the tag spells it out and not otherwise, which is why
// "zh-TW" and "zh-Hant-TW" behave differently below.
Configuration Requesting(const std::string& tag) {
  Configuration configuration;
  configuration.SetLocales(LocaleList({Locale::ForLanguageTag(tag)}));
  return configuration;
}

// nullptr stands for a configuration without a tag.
ResourceLocale Entry(const char* tag) {
  // A null pointer and an empty tag are not the same: ResourceLocale("") would still have a tag.
  return tag ? ResourceLocale(tag) : ResourceLocale();
}

std::string Name(const char* tag) {
  // A std::string must not be built from a null pointer, so the untagged case needs its own text
  // for the traces.
  return tag ? tag : "(untagged)";
}

TEST(ResourceLocaleTest, ScriptIsComputedOnlyForTagsWithoutOne) {
  const struct {
    const char* tag;
    const char* computed;
  } kCases[] = {
      {nullptr, ""},  {"en", "Latn"},  {"en-GB", "Latn"}, {"zh-TW", "Hant"},
      {"zh", "Hans"}, {"zh-Hant", ""}, {"sr-ME", "Latn"}, {"yue-HK", ""},
      {"EN", ""},     {"und-US", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Name(c.tag));
    ResourceLocale entry = Entry(c.tag);
    EXPECT_EQ(entry.has_tag(), c.tag != nullptr);
    // The empty results have different causes: no tag, a script already in the tag ("zh-Hant"), a
    // language missing from the table ("yue-HK", "EN"), or no language at all ("und-US").
    EXPECT_EQ(entry.ComputedScript(), c.computed);
  }
}

TEST(MatchesLocaleTest, EntriesSuitTheRequestedLocale) {
  // The requests fall into two groups. Without a script in the request the regions decide, so
  // zh-CN refuses zh-TW. With one, the entry's own or computed script decides, so zh-Hant-MO
  // accepts zh-HK, while plain "zh" computes Hans and is refused.
  const struct {
    const char* request;
    const char* entry;
    bool matches;
  } kCases[] = {
      {"zh-CN", "zh-CN", true},
      {"zh-CN", "zh", true},
      {"zh-CN", "zh-TW", false},
      {"zh-CN", nullptr, true},
      {"zh-CN", "en", false},
      {"en-US", "en-GB", false},
      {"en-US", "en", true},
      {"en", "en", true},
      {"en", "EN", false},  // case is never folded
      {"zh-TW", "zh", true},
      // With a requested script the entry's script decides, not its region.
      {"zh-Hant-TW", "zh", false},
      {"zh-Hant-TW", "zh-TW", true},
      {"zh-Hant-MO", "zh-HK", true},
      {"en-Latn-AU", "en-GB", true},
      {"en-Latn-AU", "en-US", true},
      {"es-Latn-AR", "es-US", true},
      {"es-Latn-AR", "es-ES", true},
      {"sr-Latn", "sr-Latn-RS", true},
      {"sr-Latn", "sr-Cyrl", false},
      {"sr-Latn", "sr", false},    // computes Cyrl
      {"sr-Latn", "sr-ME", true},  // computes Latn
      // No script known for the entry: back to the regions.
      {"xx-Latn-US", "xx-GB", false},
      {"xx-Latn-US", "xx-US", true},
      {"xx-Latn-US", "xx", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.request) + " / " + Name(c.entry));
    EXPECT_EQ(MatchesLocale(Entry(c.entry), Requesting(c.request)), c.matches);
  }
  // Without a requested locale everything suits.
  EXPECT_TRUE(MatchesLocale(Entry("fr-FR"), Configuration()));
}

TEST(IsLocaleBetterThanTest, NearerEntriesWin) {
  // The rows reach different stages of the ranking: a missing tag or region, distance in the
  // parent tree, the representative locale, the smaller region code, and last the variant. For
  // de-DE-1901 the regions are equal, so the variant alone separates the entries.
  const struct {
    const char* request;
    const char* better;
    const char* worse;
  } kCases[] = {
      {"zh-CN", "zh-CN", "zh"},
      {"zh-CN", "zh", nullptr},
      {"zh-CN", "zh-CN", nullptr},
      {"en", "en", nullptr},
      {"en-US", "en", nullptr},
      {"en-Latn-AU", "en-GB", "en-US"},  // meets en-001 one step up
      {"es-Latn-AR", "es-US", "es-ES"},  // es-US stands for es-419
      {"pt-Latn", "pt-BR", "pt-PT"},     // representative
      {"de-Latn", "de-AT", "de-CH"},     // smaller region code
      {"zh-Hant-MO", "zh-HK", "zh-TW"},  // parent of zh-MO under Hant
      {"ar-Arab-DZ", "ar-AE", "ar-EG"},  // both under ar-015
      {"de-DE-1901", "de-DE-1901", "de-DE"},
      {"de-DE", "de-DE", "de-DE-1901"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.request) + ": " + Name(c.better) + " over " +
                 Name(c.worse));
    Configuration configuration = Requesting(c.request);
    ResourceLocale better = Entry(c.better), worse = Entry(c.worse);
    // Passing the filter is a precondition of IsLocaleBetterThan, so a row that breaks it ends the
    // test before the ranking is judged.
    ASSERT_TRUE(MatchesLocale(better, configuration));
    ASSERT_TRUE(MatchesLocale(worse, configuration));
    EXPECT_TRUE(IsLocaleBetterThan(better, worse, configuration));
    // The swapped call must be false, not merely different, or both entries would claim to be
    // better.
    EXPECT_FALSE(IsLocaleBetterThan(worse, better, configuration));
  }
}

TEST(IsLocaleBetterThanTest, EqualsAndEmptyRequestsAreNeverBetter) {
  Configuration zh = Requesting("zh-CN");
  // Equal regions and equal variants leave nothing to separate the two, so neither is better.
  EXPECT_FALSE(IsLocaleBetterThan(Entry("zh-CN"), Entry("zh-CN"), zh));
  // Two untagged entries are equal whatever is requested.
  EXPECT_FALSE(IsLocaleBetterThan(Entry(nullptr), Entry(nullptr), zh));
  EXPECT_FALSE(
      IsLocaleBetterThan(Entry("zh-CN"), Entry(nullptr), Configuration()));
}

TEST(CompareRegionsTest, SignTellsTheNearerRegion) {
  // CompareRegions is called directly here, so combinations that the filter would refuse can be
  // tried as well, such as es-MX against es-ES for es-AR without a script. There es-MX counts as
  // es-419; with no script both sides are one step below "es", and 0xA424 is larger than 0x4553,
  // so ES wins.
  const struct {
    const char* left;
    const char* right;
    const char* language;
    const char* script;
    const char* region;
    int sign;
  } kCases[] = {
      {"MX", "ES", "es", "", "AR", -1},  // es-MX taken as es-419, ties, larger
                                         // value
      {"ES", "MX", "es", "", "AR", 1},
      {"US", "ES", "es", "Latn", "AR", 1},
      {"AT", "CH", "de", "Latn", "", 1},
      {"CH", "AT", "de", "Latn", "", -1},
      {"GB", "US", "en", "Latn", "AU", 1},
      {"HK", "TW", "zh", "Hant", "MO", 1},
      {"CN", "", "zh", "", "CN", 1},
      {"US", "US", "en", "Latn", "US", 0},
      {"USA", "US", "en", "", "US", 0},  // only the first two bytes count
      {"", "", "en", "", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right + " for " + c.language +
                 "-" + c.script + "-" + c.region);
    int32_t result =
        CompareRegions(c.left, c.right, c.language, c.script, c.region);
    // The result may be 1, a difference of distances or a difference of region codes, so it is
    // reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

TEST(FindAncestorsTest, WalksToTheLanguageOrTheFirstStop) {
  using locale_data::PackLocale;
  const uint32_t en_at = PackLocale("en", "AT");
  // These keys are written as numbers because PackLocale("en", "150") would pack the bytes "15"
  // and miss the table.
  const uint32_t en_150 = 0x656E80A1u, en_001 = 0x656E8400u,
                 en = PackLocale("en", "");

  uint32_t out[locale_data::kMaxParentChainLength] = {};
  AncestorWalk walk =
      FindAncestors(en_at, "Latn", nullptr, 0, out, std::size(out));
  // The chain fills the buffer exactly: en-AT, en-150, en-001, en. With no stops given the walk
  // ends at the language and the index stays -1.
  EXPECT_EQ(walk.count, 4u);
  EXPECT_EQ(walk.stop_index, -1);
  EXPECT_EQ(out[0], en_at);
  EXPECT_EQ(out[1], en_150);
  EXPECT_EQ(out[2], en_001);
  EXPECT_EQ(out[3], en);

  // "en" comes first in this list, yet the walk meets en-001 earlier and stops there after three
  // members. The index 1 is the position in this list, not in the chain.
  const uint32_t stops[] = {en, en_001};
  walk = FindAncestors(en_at, "Latn", stops, 2, nullptr, 0);
  EXPECT_EQ(walk.count, 3u);
  EXPECT_EQ(walk.stop_index, 1);

  // Under another script the chain skips straight to the language.
  walk = FindAncestors(en_at, "Cyrl", nullptr, 0, out, 1);
  // The count covers both members, en-AT and en, although the capacity of 1 let a single one be
  // written. A caller must therefore not take the count as the number of filled slots when its
  // buffer is short.
  EXPECT_EQ(walk.count, 2u);
  EXPECT_EQ(out[0], en_at);
}

}  // namespace
}  // namespace kevda
