/*
 * Exercises the path from a tag's text to the Locale used by views: LanguageTag::Parse splits the
 * text and reports progress in a ParseStatus, and Locale::ForLanguageTag keeps language, script,
 * region and variant. A malformed tag is not refused as a whole; the part before the first error
 * still counts. The later tests cover parsing from several threads, equality and moves of
 * LocaleList, and what Configuration treats as a change.
 */
#include "kevda/framework/mvvm/locale/locale.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/locale/language_tag.h"

namespace kevda {
namespace {

// One tag with both results expected of it: the Locale it gives and the status of a direct parse.
// Keeping them in one row shows that an error does not empty the Locale.
struct TagCase {
  const char* tag;
  // The Locale it gives.
  const char* language;
  const char* script;
  const char* region;
  // Several variants are joined with "_" in the order written, so "de-CH-1901-fonipa" gives
  // "1901_fonipa".
  const char* variant;
  // What the parser reports.
  int64_t error_index;
  const char* error_message;
};

// In these rows error_index is the byte offset where the offending subtag begins, or -1 with an
// empty message when there is no error. In "en-US-Latn" it is 6, the L. An incomplete extension or
// private use is reported at its single letter, not at the place where the text ends: "en-a" gives
// 3.
const TagCase kTagCases[] = {
    {"zh-CN", "zh", "", "CN", "", -1, ""},
    {"zh-Hant-TW", "zh", "Hant", "TW", "", -1, ""},
    {"en", "en", "", "", "", -1, ""},
    {"es-419", "es", "", "419", "", -1, ""},
    // Grandfathered tags are matched ignoring case and parsed in their
    // preferred form.
    {"i-klingon", "tlh", "", "", "", -1, ""},
    {"I-KLINGON", "tlh", "", "", "", -1, ""},
    {"i-Klingon", "tlh", "", "", "", -1, ""},
    {"en-GB-oed", "en", "", "GB", "", -1, ""},
    {"zh-min", "nan", "", "", "", -1, ""},
    {"zh-min-nan", "nan", "", "", "", -1, ""},
    {"i-enochian", "", "", "", "", -1, ""},
    // The first extended language stands for the language.
    {"zh-yue-HK", "yue", "", "HK", "", -1, ""},
    {"en-abc-def-ghi-jkl", "abc", "", "", "", 15, "Invalid subtag: jkl"},
    // Extended languages follow only a two- or three-letter language.
    {"abcd-efg", "abcd", "", "", "", 5, "Invalid subtag: efg"},
    {"abcde-efg", "abcde", "", "", "", 6, "Invalid subtag: efg"},
    {"abcdefgh-efg-US", "abcdefgh", "", "", "", 9, "Invalid subtag: efg"},
    {"abcd-Latn-US", "abcd", "Latn", "US", "", -1, ""},
    // "und" only when written in lower case.
    {"und", "", "", "", "", -1, ""},
    {"und-US", "", "", "US", "", -1, ""},
    {"UND", "UND", "", "", "", -1, ""},
    // Variants, repeated ones included, joined with "_".
    {"de-CH-1901-fonipa", "de", "", "CH", "1901_fonipa", -1, ""},
    {"sl-rozaj-biske-1994", "sl", "", "", "rozaj_biske_1994", -1, ""},
    {"de-1901-1901", "de", "", "", "1901_1901", -1, ""},
    // Nothing is re-cased.
    {"EN-gb", "EN", "", "gb", "", -1, ""},
    {"zh-hant-tw", "zh", "hant", "tw", "", -1, ""},
    // The grammar has no empty subtags: parsing stops at the first one.
    {"en--US", "en", "", "", "", 3, "Empty subtag"},
    {"-en-US-", "", "", "", "", 0, "Empty subtag"},
    {"en-US-", "en", "", "US", "", 6, "Empty subtag"},
    {"---", "", "", "", "", 0, "Empty subtag"},
    {"en-a--b", "en", "", "", "", 3, "Incomplete extension 'a'"},
    {"en-x-", "en", "", "", "", 3, "Incomplete privateuse"},
    {"", "", "", "", "", -1, ""},
    // Extensions and private use are accepted and dropped.
    {"en-US-u-ca-gregory-x-foo", "en", "", "US", "", -1, ""},
    {"x-foo", "", "", "", "", -1, ""},
    // Errors keep what came before them.
    {"en-US-Latn", "en", "", "US", "", 6, "Invalid subtag: Latn"},
    {"en-a", "en", "", "", "", 3, "Incomplete extension 'a'"},
    {"en-a-x-foo", "en", "", "", "", 3, "Incomplete extension 'a'"},
    {"x", "", "", "", "", 0, "Incomplete privateuse"},
    {"en-x", "en", "", "", "", 3, "Incomplete privateuse"},
    {"12", "", "", "", "", 0, "Invalid subtag: 12"},
    {"a", "", "", "", "", 0, "Invalid subtag: a"},
    {"toolonglang", "", "", "", "", 0, "Invalid subtag: toolonglang"},
    {"en_US", "", "", "", "", 0, "Invalid subtag: en_US"},
    {"en-US-\xC3\xA9t\xC3\xA9", "en", "", "US", "", 6,
     "Invalid subtag: \xC3\xA9t\xC3\xA9"},
};

TEST(LocaleForLanguageTagTest, TagsGiveTheLocaleOfTheirWellFormedBeginning) {
  for (const TagCase& c : kTagCases) {
    SCOPED_TRACE(std::string("tag '") + c.tag + "'");
    Locale locale = Locale::ForLanguageTag(c.tag);
    EXPECT_EQ(locale.language(), c.language);
    EXPECT_EQ(locale.script(), c.script);
    EXPECT_EQ(locale.region(), c.region);
    EXPECT_EQ(locale.variant(), c.variant);

    // A new status for each row keeps an error from one tag out of the checks for the next.
    ParseStatus status;
    LanguageTag::Parse(c.tag, status);
    EXPECT_EQ(status.error_index, c.error_index);
    EXPECT_EQ(status.error_message, c.error_message);
  }
}

TEST(LanguageTagParseTest, KeepsExtensionsPrivateUseAndProgress) {
  ParseStatus status;
  LanguageTag tag =
      LanguageTag::Parse("en-Latn-US-a-bbb-ccc-B-dd-X-Foo-1", status);
  EXPECT_FALSE(status.IsError());
  // 33 is the length of the whole tag, private use included.
  EXPECT_EQ(status.parse_length, 33u);
  EXPECT_EQ(tag.language(), "en");
  EXPECT_EQ(tag.script(), "Latn");
  EXPECT_EQ(tag.region(), "US");
  // An extension runs from its single letter up to the next single letter, and the separator
  // between two extensions belongs to neither. The capital B stays as written.
  EXPECT_EQ(tag.extensions(), (std::vector<std::string>{"a-bbb-ccc", "B-dd"}));
  EXPECT_EQ(tag.privateuse(), "X-Foo-1");

  // The preferred form of a grandfathered tag carries its private use.
  ParseStatus gf;
  LanguageTag oed = LanguageTag::Parse("en-gb-OED", gf);
  // The tag was written with "gb"; the capitals come from the preferred form, which is parsed in
  // its place.
  EXPECT_EQ(oed.region(), "GB");
  EXPECT_EQ(oed.privateuse(), "x-oed");
  EXPECT_EQ(gf.parse_length, 11u);  // of "en-GB-x-oed"

  // Parsing stops at the first error: a later extension is not taken.
  ParseStatus failed;
  LanguageTag partial = LanguageTag::Parse("en-a-x-foo", failed);
  EXPECT_TRUE(partial.extensions().empty());
  EXPECT_TRUE(partial.privateuse().empty());
  // The "en" before the failing extension counts, the dash after it does not. The error index for
  // the same tag is 3, where the "a" stands.
  EXPECT_EQ(failed.parse_length, 2u);

  ParseStatus only_private;
  EXPECT_EQ(LanguageTag::Parse("x-foo", only_private).privateuse(), "x-foo");
  // Private use alone is a complete tag, so the language stays empty without an error.
  EXPECT_TRUE(LanguageTag::Parse("x-foo", only_private).language().empty());
}

// Well-formed tags of every shape the grammar allows read to their end.
TEST(LanguageTagParseTest, WellFormedTagsReadWhole) {
  // Here the language is the primary subtag as written, with extended languages counted apart:
  // "zh-yue-HK" gives "zh" and 1. Locale::ForLanguageTag gives "yue" for the same tag, since it
  // puts the first extended language in the language's place.
  const struct {
    const char* tag;
    const char* language;
    size_t extlangs;
  } kWellFormed[] = {
      {"de", "de", 0},
      {"fr", "fr", 0},
      {"ja", "ja", 0},
      {"zh-Hant", "zh", 0},
      {"sr-Cyrl", "sr", 0},
      {"zh-cmn-Hans-CN", "zh", 1},
      {"cmn-Hans-CN", "cmn", 0},
      {"zh-yue-HK", "zh", 1},
      {"yue-HK", "yue", 0},
      {"sr-Latn-RS", "sr", 0},
      {"sl-rozaj-biske", "sl", 0},
      {"sl-IT-nedis", "sl", 0},
      {"hy-Latn-IT-arevela", "hy", 0},
      {"de-CH-1901", "de", 0},
      {"es-419", "es", 0},
      {"de-CH-x-phonebk", "de", 0},
      {"az-Arab-x-AZE-derbend", "az", 0},
      {"qaa-Qaaa-QM-x-southern", "qaa", 0},
      {"en-US-u-islamcal", "en", 0},
      {"zh-CN-a-myext-x-private", "zh", 0},
      {"en-a-myext-b-another", "en", 0},
      {"ab-abc-abc-abc", "ab", 3},
      {"abc-def-Latn", "abc", 1},
      {"aaaa", "aaaa", 0},
      {"aaaaa", "aaaaa", 0},
      {"aaaaaaaa-Latn-419-1abc-abcde", "aaaaaaaa", 0},
      {"abcd-123", "abcd", 0},
      {"abcde-1234", "abcde", 0},
      {"en-1abc-x-1-2-3", "en", 0},
      {"x-a-abcdefgh", "", 0},
  };
  for (const auto& c : kWellFormed) {
    SCOPED_TRACE(c.tag);
    ParseStatus status;
    LanguageTag tag = LanguageTag::Parse(c.tag, status);
    EXPECT_FALSE(status.IsError()) << status.error_message;
    // The absence of an error and a parse length equal to the text together show that nothing was
    // left unread at the end.
    EXPECT_EQ(status.parse_length, std::string(c.tag).size());
    EXPECT_EQ(tag.language(), c.language);
    EXPECT_EQ(tag.extlangs().size(), c.extlangs);
  }
}

TEST(LanguageTagParseTest, ConcurrentFirstParsesAgree) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, so the elements stay in place and each
  // thread writes its own one without a lock.
  std::vector<std::string> languages(8);
  for (size_t i = 0; i < languages.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the vector is shared by reference.
    threads.emplace_back([&, i] {
      languages[i] = Locale::ForLanguageTag("i-klingon").language();
    });
  }
  // The results may be read after the joins, which order the threads' writes before the
  // comparisons.
  for (auto& t : threads)
    t.join();
  for (const auto& language : languages)
    EXPECT_EQ(language, "tlh");
}

TEST(LocaleListTest, EqualityIsOrderedAndMemberwise) {
  // The two-argument form takes language and region; script and variant are then empty, as the
  // first comparison below shows.
  Locale zh("zh", "CN");
  Locale en("en", "", "US", "");
  EXPECT_EQ(zh, Locale("zh", "", "CN", ""));
  EXPECT_NE(zh, Locale("zh", "Hans", "CN", ""));
  // Regions compare byte for byte, so "cn" and "CN" are different locales.
  EXPECT_NE(zh, Locale("zh", "cn"));
  EXPECT_NE(en, Locale("en", "", "US", "posix"));

  EXPECT_EQ(LocaleList({zh, en}), LocaleList({zh, en}));
  // Order carries meaning: the first locale of a list is the requested one for resource matching.
  EXPECT_NE(LocaleList({zh, en}), LocaleList({en, zh}));
  EXPECT_NE(LocaleList({zh}), LocaleList({zh, en}));
  EXPECT_EQ(LocaleList(), LocaleList(std::vector<Locale>{}));
  EXPECT_TRUE(LocaleList().Empty());

  LocaleList list({zh, en});
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.Get(1), en);
  // The old list is not read again after the move.
  LocaleList moved(std::move(list));
  EXPECT_EQ(moved.Get(0), zh);
}

TEST(ConfigurationTest, OnlyTheLocaleListCountsAsChangedForResources) {
  Configuration a;
  EXPECT_EQ(a.resource_screen_scale(), 1.0);
  EXPECT_EQ(a.brightness(), Brightness{});
  EXPECT_TRUE(a.locales().Empty());

  Configuration b = a;
  EXPECT_FALSE(Configuration::ChangedForResources(a, b));

  // Both lists hold the same two locales in opposite order. That is enough to count as a change,
  // because the first locale decides which resources suit.
  a.SetLocales(LocaleList({Locale("zh", "CN"), Locale("en", "US")}));
  b.SetLocales(LocaleList({Locale("en", "US"), Locale("zh", "CN")}));
  EXPECT_TRUE(Configuration::ChangedForResources(a, b));
  // Assigning the whole configuration copies the list too, so the two agree again and the first
  // locale of b is now "zh".
  b = a;
  EXPECT_FALSE(Configuration::ChangedForResources(a, b));
  EXPECT_EQ(b.locales().Get(0).language(), "zh");

  Configuration moved(std::move(b));
  EXPECT_EQ(moved.locales().Size(), 2u);
}

}  // namespace
}  // namespace kevda
