/*
 * Tests the Variant checks and text functions, mostly on values parsed from JSON literals. The
 * field and equality checks are driven by tables, where a row names a check or its arguments
 * together with the outcome. The explained forms are compared by whole result where the wording
 * matters and by the flag alone elsewhere. The masking test looks for leaked text and then parses
 * the output back.
 */
#include "base/variant/variant_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/json_convert.h"

namespace base::variant {
namespace {

// EXPECT_TRUE is used because the fatal ASSERT macros need a function returning void. Bad JSON
// therefore marks the test as failed and prints the input, but the test carries on with whatever
// `value` holds.
Variant Parse(std::string_view json) {
  Variant value;
  EXPECT_TRUE(json::JsonStrToVariant(json, value)) << json;
  return value;
}

TEST(VariantUtilTest, KindChecks) {
  Variant null_value;
  Variant text("x");
  Variant flag(false);
  Variant map(kVariantTypeMap);
  // A null pointer is null to this check and fails the string and map checks below.
  EXPECT_TRUE(IsValidNull(nullptr));
  EXPECT_TRUE(IsValidNull(&null_value));
  EXPECT_FALSE(IsValidNull(&text));
  EXPECT_TRUE(IsValidString(&text));
  EXPECT_FALSE(IsValidString(nullptr));
  EXPECT_TRUE(IsValidBoolean(&flag));
  EXPECT_FALSE(IsValidBoolean(&text));
  EXPECT_TRUE(IsValidMap(&map));
  EXPECT_TRUE(IsValidMap(map));
  // A bare nullptr picks the pointer overload, while `text` on the next line goes to the reference
  // one.
  EXPECT_FALSE(IsValidMap(nullptr));
  EXPECT_FALSE(IsValidMap(text));

  EXPECT_EQ(IsValidMapEx(&map), CheckResult("", true));
  EXPECT_FALSE(IsValidMapEx(nullptr).second);
  // Asks only that some reason is given, so its wording can change without breaking this test.
  EXPECT_FALSE(IsValidMapEx(nullptr).first.empty());
  EXPECT_FALSE(IsValidMapEx(text).second);
}

TEST(VariantUtilTest, FieldChecks) {
  // Only the address is used, as a pointer value to store.
  int object = 0;
  // The value of "u" is 2^64 - 1, too large for a signed 64-bit integer, so it covers the unsigned
  // side of the integer check. "di" has no fraction and must pass as both integer and double. "n"
  // is present but null and appears in none of the passing lists.
  Variant args = Parse(R"({"s":"text","e":"","i":-3,"u":18446744073709551615,
                           "d":1.5,"di":2,"b":true,"a":[],"n":null})");
  // JSON has no pointer kind, so this entry is added after parsing.
  args.Set("p", static_cast<const void*>(&object));

  using Check = bool (*)(const Variant*, std::string_view);
  struct Case {
    const char* name;
    // The check names are overloaded for pointer and reference; this member's type selects the
    // pointer overload.
    Check check;
    std::vector<std::string> passing;  // every other key fails
  } cases[] = {
      {"string", IsValidMapWithFieldStringValue, {"s", "e"}},
      {"non-empty string", IsValidMapWithFieldStrValueNotEmpty, {"s"}},
      {"integer", IsValidMapWithFieldIntegerValue, {"i", "u", "di"}},
      {"double", IsValidMapWithFieldDoubleValue, {"i", "u", "d", "di"}},
      {"boolean", IsValidMapWithFieldBooleanValue, {"b"}},
      {"pointer", IsValidMapWithFieldPtrValue, {"p"}},
      {"array", IsValidMapWithFieldArrayValue, {"a"}},
  };
  for (const Case& c : cases) {
    // Runs each check over all ten keys, so a check that accepts too much fails as surely as one
    // that accepts too little. "di", for example, is expected from the integer and double rows and
    // refused by the other five.
    for (const auto& [key, value] : args.AsMap()) {
      bool expected =
          std::find(c.passing.begin(), c.passing.end(), key) != c.passing.end();
      EXPECT_EQ(c.check(&args, key), expected) << c.name << " on " << key;
    }
    EXPECT_FALSE(c.check(&args, "missing")) << c.name;
    EXPECT_FALSE(c.check(nullptr, "s")) << c.name;
  }
  EXPECT_TRUE(IsValidMapWithFieldStringValue(args, "s"));
  // The map sits inside an array. The check looks at the outer value and does not search its
  // elements.
  Variant list = Parse(R"([{"s":"x"}])");
  EXPECT_FALSE(IsValidMapWithFieldStringValue(&list, "s"));
}

TEST(VariantUtilTest, FieldChecksExplainFailures) {
  Variant args = Parse(R"({"s":"text","i":1})");
  EXPECT_EQ(IsValidMapWithFieldStringValueEx(&args, "s"),
            CheckResult("", true));
  // An absent key and a key of the wrong kind must give different texts, each naming the key.
  EXPECT_EQ(IsValidMapWithFieldStringValueEx(&args, "x"),
            CheckResult("the field x does not exist in the map", false));
  EXPECT_EQ(IsValidMapWithFieldStringValueEx(&args, "i"),
            CheckResult("the field i is not a string", false));
  EXPECT_EQ(IsValidMapWithFieldIntegerValueEx(&args, "i").second, true);
  // Compared with IsValidMapEx itself rather than a literal: the field check has to pass that
  // result on unchanged.
  EXPECT_EQ(IsValidMapWithFieldIntegerValueEx(nullptr, "i"),
            IsValidMapEx(nullptr));
  EXPECT_FALSE(IsValidMapWithFieldStrValueNotEmptyEx(&args, "i").second);
  EXPECT_FALSE(IsValidMapWithFieldBooleanValueEx(&args, "s").second);
  EXPECT_FALSE(IsValidMapWithFieldDoubleValueEx(&args, "s").second);
  EXPECT_FALSE(IsValidMapWithFieldPtrValueEx(&args, "s").second);
  EXPECT_FALSE(IsValidMapWithFieldArrayValueEx(&args, "s").second);
}

// The rows cover a match, a different text, a field of the wrong kind, a null expected text and
// null arguments.
TEST(VariantUtilTest, FieldEqualityNamesBothTextsOrTheBrokenField) {
  const Variant partner = Parse(R"({"project_id":"velmo_contact"})");
  const Variant other = Parse(R"({"project_id":"p1"})");
  const Variant number = Parse(R"({"project_id":5})");
  struct Case {
    const Variant* args;
    const char* expected;
    CheckResult result;
  } cases[] = {
      {&partner, "velmo_contact", {"", true}},
      {&other,
       "velmo_contact",
       {"the value: p1 is not equal to velmo_contact", false}},
      {&number,
       "velmo_contact",
       {"the field project_id is not a string", false}},
      {&partner, nullptr, {"value is null pointer", false}},
      {nullptr, "velmo_contact", IsValidMapEx(nullptr)},
      // A prefix is not the text.
      {&partner,
       "velmo",
       {"the value: velmo_contact is not equal to velmo", false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        IsValidMapWithFieldStringValueEqualEx(c.args, "project_id", c.expected),
        c.result);
    // The bool form must agree with the flag of the explained form on the same row.
    EXPECT_EQ(
        IsValidMapWithFieldStringValueEqual(c.args, "project_id", c.expected),
        c.result.second);
  }
}

TEST(VariantUtilTest, MaskedKeysNeverReachTheText) {
  // Masked keys sit at the top level, in a nested map and in maps inside an array. The last
  // "token" holds a map, so its whole content has to vanish, not just a string.
  Variant login = Parse(R"({
    "id": 7,
    "token": "secret-token",
    "profile": {"nickname": "secret-nick", "age": 3},
    "accounts": [{"token": "secret-2", "kind": "a"}, {"token": {"deep": "secret-3"}}]
  })");
  const std::set<std::string> keys = {"token", "nickname"};
  for (bool styled : {false, true}) {
    std::string text = VariantToStringWithout(&login, keys, styled);
    // All four hidden values contain "secret" and no key does, so one search covers them in both
    // layouts.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // The unmasked neighbours "age" and "kind" must survive; dropping a whole parent map would
    // also hide the secrets.
    EXPECT_NE(text.find("\"age\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"kind\""), std::string::npos) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
    // Line breaks must appear exactly when `styled` is set, so one comparison covers both passes
    // of the loop.
    EXPECT_EQ(text.find('\n') != std::string::npos, styled) << text;
    // The log text stays JSON.
    Variant back;
    EXPECT_TRUE(json::JsonStrToVariant(text, back)) << text;
    // The key stays and its value becomes an ordinary string, here one level down.
    EXPECT_EQ(back.Get("profile").GetString("nickname"), "***");
  }
  // Case matters: "Token" is another key.
  Variant other = Parse(R"({"Token":"visible"})");
  EXPECT_EQ(VariantToStringWithout(&other, keys, false),
            R"({"Token":"visible"})");
  // With nothing to mask, the compact form must match ToString exactly.
  EXPECT_EQ(VariantToStringWithout(&login, {}, false), login.ToString());
  EXPECT_EQ(VariantToStringWithout(nullptr, keys, false), "null");
}

TEST(VariantUtilTest, VariantToStdMap) {
  Variant props = Parse(R"({"a":"text","b":12,"c":{"x":[1,true]},"d":null})");
  // One entry for each way of writing a value: a string loses its quotes, while a number, a nested
  // map and null appear as JSON text.
  std::map<std::string, std::string> expected = {
      {"a", "text"}, {"b", "12"}, {"c", R"({"x":[1,true]})"}, {"d", "null"}};
  EXPECT_EQ(VariantToStdMap(props), expected);
  EXPECT_EQ(VariantToStdMap(&props), expected);
  // A non-map and a null pointer both give an empty map, the first through the reference overload
  // and the second through the pointer one.
  EXPECT_TRUE(VariantToStdMap(Variant("text")).empty());
  EXPECT_TRUE(VariantToStdMap(nullptr).empty());
}

}  // namespace
}  // namespace base::variant
