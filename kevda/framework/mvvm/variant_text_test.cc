#include "kevda/framework/mvvm/variant_text.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant_util.h"

namespace kevda {
namespace {

Variant MapOf(std::initializer_list<std::pair<const char*, Variant>> entries) {
  Variant map(base::variant::kVariantTypeMap);
  for (const auto& [key, value] : entries)
    map[key] = value;
  return map;
}

bool Shows(const std::string& text, const std::string& secret) {
  return text.find(secret) != std::string::npos;
}

TEST(VariantTextTest, PersonalFieldsAreMaskedAtAnyDepth) {
  struct Case {
    const char* key;
    bool masked;
  } cases[] = {
      {"nickname", true},        {"phone", true},
      {"email", true},           {"password", true},
      {"rooms_password", true},  {"account_name", true},
      {"velmo_nick_name", true}, {"meeting_title", true},
      {"NickName", false},       {"Nickname", false},
      {"user_id", false},        {"nicknames", false},
      {"token", true},           {"Token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Variant top = MapOf({{c.key, "secret-value"}, {"id", 42}});
    Variant nested = MapOf({{"items", MapOf({{"inner", top}})}});
    for (const Variant* value : {&top, &nested}) {
      std::string text = kevda::VariantToString(value);
      EXPECT_EQ(Shows(text, "secret-value"), !c.masked) << text;
      EXPECT_TRUE(Shows(text, "42")) << text;
    }
  }
}

TEST(VariantTextTest, CallerKeysAreMaskedBesidesThePersonalOnes) {
  Variant value =
      MapOf({{"token", "tok-1"}, {"nickname", "nick-1"}, {"id", "id-1"}});
  std::string with_token =
      kevda::VariantToStringWithout(&value, {"token"}, false);
  EXPECT_FALSE(Shows(with_token, "tok-1"));
  EXPECT_FALSE(Shows(with_token, "nick-1"));
  EXPECT_TRUE(Shows(with_token, "id-1"));

  // The token is one of the personal keys itself.
  std::string without_extra = kevda::VariantToStringWithout(&value, {}, false);
  EXPECT_FALSE(Shows(without_extra, "tok-1"));
  EXPECT_FALSE(Shows(without_extra, "nick-1"));
  EXPECT_EQ(without_extra, kevda::VariantToString(&value));

  // The flag reaches the base writer unchanged.
  EXPECT_EQ(kevda::VariantToStringWithout(&value, {}, true),
            base::variant::VariantToStringWithout(&value, {"nickname", "token"},
                                                  true));
}

TEST(VariantTextTest, NullAndArrays) {
  EXPECT_EQ(kevda::VariantToString(nullptr), "null");
  EXPECT_EQ(kevda::VariantToStringWithout(nullptr, {"x"}, false), "null");

  base::variant::VariantArray empty;
  EXPECT_EQ(kevda::VariantArrayToString(empty), "array.len:0 => [\n]\n");

  base::variant::VariantArray items;
  items.emplace_back(7);
  items.emplace_back(MapOf({{"email", "a@b.c"}}));
  std::string expected =
      "array.len:2 => [\n 0: " + kevda::VariantToString(&items[0]) +
      " 1: " + kevda::VariantToString(&items[1]) + "]\n";
  std::string text = kevda::VariantArrayToString(items);
  EXPECT_EQ(text, expected);
  EXPECT_FALSE(Shows(text, "a@b.c"));
}

TEST(VariantTextTest, StdMapAndTheSharedEmptyValue) {
  Variant value = MapOf({{"name", "n"}, {"count", 3}});
  std::map<std::string, std::string> expected = {{"name", "n"}, {"count", "3"}};
  EXPECT_EQ(kevda::VariantToStdMap(value), expected);
  EXPECT_TRUE(kevda::VariantToStdMap(Variant(5)).empty());

  EXPECT_EQ(&kevda::GetEmptyVariant(), &kevda::GetEmptyVariant());
  EXPECT_TRUE(kevda::GetEmptyVariant().IsNull());
}

// Log lines are written from every thread; first uses may race.
TEST(VariantTextTest, UsableFromManyThreadsAtOnce) {
  Variant value = MapOf({{"phone", "555"}, {"id", 1}});
  std::vector<std::thread> threads;
  std::vector<std::string> texts(8);
  std::vector<const Variant*> empties(8);
  for (size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i] {
      empties[i] = &kevda::GetEmptyVariant();
      texts[i] = kevda::VariantToString(&value);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], texts[0]);
    EXPECT_EQ(empties[i], empties[0]);
  }
  EXPECT_FALSE(Shows(texts[0], "555"));
}

}  // namespace
}  // namespace kevda
