#include "util/url/url_util.h"

#include <gtest/gtest.h>

namespace util::url {
namespace {

TEST(UrlUtilTest, GetQueryParam) {
  const struct {
    const char* url;
    const char* key;
    const char* value;
  } kCases[] = {
      {"https://a.example/p?app_lang=en&x=1", "app_lang", "en"},
      {"https://a.example/p?x=1&app_lang=zh%2DCN", "app_lang", "zh-CN"},
      {"https://a.example/p?app_lang=fr&app_lang=de", "app_lang", "fr"},
      {"https://a.example/p?app_lang", "app_lang", ""},
      {"https://a.example/p?other=1", "app_lang", ""},
      {"https://a.example/p", "app_lang", ""},
      {"https://a.example/p?app_lang=en#frag", "app_lang", "en"},
      {"not a url", "app_lang", ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(GetQueryParam(c.url, c.key), c.value) << c.url;
}

TEST(UrlUtilTest, AddQueryParamToUrl) {
  const struct {
    const char* url;
    const char* key;
    const char* value;
    const char* expected;
  } kCases[] = {
      {"https://a.example/p", "app_lang", "en",
       "https://a.example/p?app_lang=en"},
      {"https://a.example/p?x=1", "app_lang", "en",
       "https://a.example/p?x=1&app_lang=en"},
      {"https://a.example/p?x=1#top", "app_lang", "en",
       "https://a.example/p?x=1&app_lang=en#top"},
      {"https://a.example/p", "q", "a&b=c", "https://a.example/p?q=a%26b=c"},
      {"not a url", "app_lang", "en", "not a url"},
  };
  for (const auto& c : kCases) {
    std::string result = AddQueryParamToUrl(c.url, c.key, c.value);
    EXPECT_EQ(result, c.expected) << c.url;
  }
  // What was added reads back as it was given.
  std::string url =
      AddQueryParamToUrl("https://a.example/p", "name", "Zoë & co/1?");
  EXPECT_EQ(GetQueryParam(url, "name"), "Zoë & co/1?");
}

}  // namespace
}  // namespace util::url
