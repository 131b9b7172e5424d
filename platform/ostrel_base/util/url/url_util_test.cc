#include "util/url/url_util.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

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
      // An empty query before a fragment, or no query at all.
      {"http://h/?#f", "p", ""},
      {"?#", "p", ""},
      {"?", "p", ""},
      {"http://h/?#", "", ""},
      {"http://h/#?p=1", "p", ""},
      // Names are compared decoded; "+" is a plus sign.
      {"http://h/?a%5Bb%5D=1", "a[b]", "1"},
      {"http://h/?x=a+b", "x", "a+b"},
      {"http://h/?x=1&&y=2", "y", "2"},
      {"http://h/?=v", "", "v"},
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
      {"https://a.example/p", "q", "a&b=c", "https://a.example/p?q=a%26b%3Dc"},
      {"https://a.example/p?", "k", "v", "https://a.example/p?k=v"},
      {"https://a.example/p?#f", "k", "v", "https://a.example/p?k=v#f"},
      {"https://a.example/p", "ids[]", "1+2",
       "https://a.example/p?ids%5B%5D=1%2B2"},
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

// Whatever bytes are added, each parameter reads back as it was given, and
// later additions never disturb earlier ones.
TEST(UrlUtilTest, AddedParametersReadBackByteForByte) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"ids[]", "1+2"},
      {"a b", "c+d=e&f"},
      {"#", "?"},
      {"%", "%41"},
      {std::string("n\0l", 3), std::string("\xff\x00\x80", 3)},
      {"", ""},
      {"same", "first"},
  };
  std::mt19937 random(7);
  for (int i = 0; i < 64; ++i) {
    std::string key(1 + random() % 6, '\0');
    std::string value(random() % 12, '\0');
    for (char& c : key)
      c = static_cast<char>(random());
    for (char& c : value)
      c = static_cast<char>(random());
    params.emplace_back("k" + std::to_string(i) + key, value);
  }
  for (const char* base : {"https://a.example/p", "https://a.example/p?#frag",
                           "https://a.example/p?x=1#frag", "/relative?"}) {
    std::string url = base;
    for (const auto& [key, value] : params)
      url = AddQueryParamToUrl(url, key, value);
    for (const auto& [key, value] : params)
      EXPECT_EQ(GetQueryParam(url, key), value) << url;
    EXPECT_EQ(GetQueryParam(url, "same"), "first");
  }
}

}  // namespace
}  // namespace util::url
