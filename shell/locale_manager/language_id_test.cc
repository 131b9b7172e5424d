#include "locale_manager/language_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelin::locale {
namespace {

std::vector<LanguageId> Ids(const std::vector<std::string>& tags) {
  std::vector<LanguageId> ids;
  for (const std::string& tag : tags) {
    std::optional<LanguageId> id = ParseLanguageId(tag);
    EXPECT_TRUE(id) << tag;
    if (id)
      ids.push_back(*id);
  }
  return ids;
}

std::vector<std::string> Tags(const std::vector<LanguageId>& ids) {
  std::vector<std::string> tags;
  for (const LanguageId& id : ids)
    tags.push_back(id.ToString());
  return tags;
}

TEST(LanguageIdTest, ParsesAndNormalisesSubtags) {
  const struct {
    const char* text;
    const char* expected;  // null: refused
  } cases[] = {
      {"en", "en"},
      {"zh_cn", "zh-CN"},
      {"ZH-hant-hk", "zh-Hant-HK"},
      {"es-419", "es-419"},
      {"de-DE-1996", "de-DE-1996"},
      {"sl-rozaj-biske", "sl-rozaj-biske"},
      {"und", "und"},
      {"", nullptr},
      {"e", nullptr},
      {"english", "english"},
      {"en-", nullptr},
      {"en-US-x", nullptr},
      {"zh-CN.UTF-8", nullptr},
      {"..", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<LanguageId> id = ParseLanguageId(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(id) << c.text;
    } else {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(id->ToString(), c.expected);
    }
  }
}

TEST(LanguageIdTest, MatchingTakesOneAvailablePerRequestAndAddsTheDefault) {
  const std::vector<std::string> requested = {"en", "zh-CN", "zh-HK"};
  const struct {
    std::vector<std::string> available;
    const char* default_tag;
    std::vector<std::string> expected;
  } cases[] = {
      {{"en", "zh-CN", "zh-HK"}, "zh-CN", {"en", "zh-CN", "zh-HK"}},
      {{"zh-HK", "en", "zh-CN"}, "en", {"en", "zh-CN", "zh-HK"}},
      // The exact name wins over a wider one, and the rest stays out.
      {{"en", "en-US", "zh-CN", "zh-HK"}, "en", {"en", "zh-CN", "zh-HK"}},
      // Without "en", "en-US" serves the English request.
      {{"en-US", "zh-CN", "zh-HK"}, "zh-CN", {"en-US", "zh-CN", "zh-HK"}},
      // Nothing serves Hong Kong when only the mainland folder is there.
      {{"en", "zh-CN"}, "zh-CN", {"en", "zh-CN"}},
      {{"en", "zh-CN"}, "zh-HK", {"en", "zh-CN", "zh-HK"}},
      // A traditional Taiwan folder serves Hong Kong by script.
      {{"en", "zh-CN", "zh-TW"}, "zh-CN", {"en", "zh-CN", "zh-TW"}},
      // A language outside the three is appended as the default.
      {{"en", "zh-CN", "zh-HK", "fr"}, "fr", {"en", "zh-CN", "zh-HK", "fr"}},
      {{}, "zh-CN", {"zh-CN"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tags(NegotiateMatching(Ids(requested), Ids(c.available),
                                     *ParseLanguageId(c.default_tag))),
              c.expected)
        << c.default_tag << " over " << c.available.size() << " folders";
  }
}

}  // namespace
}  // namespace tavelin::locale
