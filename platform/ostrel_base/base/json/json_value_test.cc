/*
 * Checks JsonValue from the outside by building values, reading text and comparing the compact or
 * styled output. Most tests are tables of cases run through one loop, with the case text or name
 * added to the failure message. Written text is often read back, so the writer and the strict
 * parser check each other. The later tests stress storage: very deep nesting, copies that must
 * share nothing, assigning a value its own part, freeing mixed trees, and reading during process
 * exit.
 */
#include "base/json/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace base::json {
namespace {

// EXPECT_EQ does not stop the test, so after a failed read the caller goes on with a null value.
// The options 2 and true are passed as existing callers do and have no effect.
JsonValue Parse(std::string_view text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text.data(), text.size(), 2, true), 0) << text;
  return value;
}

// Nested(2, "[", "]") gives "[[]]". With an empty `open` or `close` it yields just one half, so a
// caller can place a scalar in the middle.
std::string Nested(int depth, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += open;
  for (int i = 0; i < depth; ++i)
    text += close;
  return text;
}

// The range-for uses begin() and end(), so a value that is not an object gives an empty list.
std::vector<std::string> Keys(const JsonValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object)
    keys.push_back(key);
  return keys;
}

TEST(JsonValueTest, BuildsAndWritesInInsertionOrder) {
  // The cast matters: JsonValue(1) would be the integer 1, not an array.
  JsonValue ids(static_cast<JsonType>(1));
  ids.AddaJsonObject(1);
  ids.AddaJsonObject("two");
  JsonValue body;  // the default value becomes an object on the first member
  body.SetJsonObject("action", 3);
  // Passes a copy, so `ids` remains usable afterwards.
  body.SetJsonObject("ids", ids);
  body.SetJsonObject("empty", JsonValue(static_cast<JsonType>(0)));
  body.SetJsonObject("none", JsonValue(kJsonArray));
  body.SetJsonObject("action", int64_t{4});  // replaced in place

  EXPECT_EQ(body.ToStyledString(),
            "{\n"
            "  \"action\": 4,\n"
            "  \"ids\": [\n"
            "    1,\n"
            "    \"two\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
  EXPECT_EQ(body.ToStyledString(nullptr, 0), body.ToStyledString());
  EXPECT_EQ(body.ToCompactString(),
            R"({"action":4,"ids":[1,"two"],"empty":{},"none":[]})");
  EXPECT_EQ(Keys(body),
            (std::vector<std::string>{"action", "ids", "empty", "none"}));
  EXPECT_EQ(JsonValue().ToStyledString(), "null");
  EXPECT_EQ(JsonValue(kJsonObject).ToStyledString(), "{}");

  // Appending to a value of another kind discards its content, so the text is gone and only the
  // new element remains.
  JsonValue not_an_array("text");
  not_an_array.AddaJsonObject(true);
  EXPECT_EQ(not_an_array.ToCompactString(), "[true]");
}

TEST(JsonValueTest, ConstructorsPickTheExpectedKind) {
  // A typed null pointer selects the const char* constructor, while a bare nullptr selects the
  // nullptr_t one; both must give null.
  const char* null_text = nullptr;
  // The two uint64_t cases show that the kind follows the number and not the C++ type: 5 fits
  // int64 and is a plain integer, while the maximum does not.
  struct Case {
    JsonValue value;
    JsonType type;
  } cases[] = {
      {JsonValue(), kJsonNull},
      {JsonValue(nullptr), kJsonNull},
      {JsonValue(null_text), kJsonNull},
      {JsonValue(true), kJsonBoolean},
      {JsonValue(-1), kJsonInteger},
      {JsonValue(int64_t{-1}), kJsonInteger},
      {JsonValue(uint64_t{5}), kJsonInteger},
      {JsonValue(std::numeric_limits<uint64_t>::max()), kJsonUnsigned},
      {JsonValue(0.5), kJsonReal},
      {JsonValue("x"), kJsonString},
      {JsonValue(std::string("x")), kJsonString},
      {JsonValue(kJsonObject), kJsonObject},
      {JsonValue(kJsonArray), kJsonArray},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.value.GetType(), c.type);
}

TEST(JsonValueTest, LookupsNeverInsertOrFail) {
  JsonValue doc = Parse(R"({"list":[10,20],"obj":{"k":"v"},"n":null})");
  EXPECT_TRUE(doc.Contain("n"));
  EXPECT_FALSE(doc.Contain("missing"));
  EXPECT_TRUE(doc["missing"].IsNull());
  // Each failed step returns the shared null value, on which the next lookup fails in the same
  // way, so a chain needs no checks in between.
  EXPECT_TRUE(doc["missing"]["deeper"][3].IsNull());
  // The literal 0 picks the integral overload rather than the key one, and At() refuses it because
  // the value is an object.
  EXPECT_TRUE(doc[0].IsNull()) << "an object has no index";
  EXPECT_EQ(doc["list"][0].AsInteger(), 10);
  EXPECT_EQ(doc["list"][size_t{1}].AsInteger(), 20);
  EXPECT_EQ(doc["list"][1u].AsInteger(), 20);
  EXPECT_TRUE(doc["list"][2].IsNull());
  // A negative index is mapped to SIZE_MAX and so fails the bounds check; it does not count from
  // the end.
  EXPECT_TRUE(doc["list"][-1].IsNull());
  EXPECT_TRUE(doc["list"]["k"].IsNull()) << "an array has no keys";
  EXPECT_EQ(doc["obj"]["k"].AsString(), "v");
  EXPECT_EQ(doc.Size(), 3u);
  EXPECT_EQ(doc["list"].Size(), 2u);
  EXPECT_EQ(doc["n"].Size(), 0u);
  EXPECT_TRUE(Keys(doc["list"]).empty()) << "only objects iterate members";
}

// Each row holds one value and its four conversions. Text converts to a number only if all of it
// is one: "4.5" is 0 as an integer but 4.5 as a real, and "42 " is 0 for both. Text is never true,
// so "42" gives false beside the integer 42.
TEST(JsonValueTest, ConversionsGiveAValueForEveryKind) {
  struct Case {
    JsonValue value;
    bool boolean;
    int64_t integer;
    double real;
    std::string text;
  } cases[] = {
      {JsonValue(), false, 0, 0, ""},
      {JsonValue(true), true, 1, 1, "true"},
      {JsonValue(false), false, 0, 0, "false"},
      {JsonValue(-5), true, -5, -5, "-5"},
      {JsonValue(std::numeric_limits<uint64_t>::max()), true,
       std::numeric_limits<int64_t>::max(), 18446744073709551615.0,
       "18446744073709551615"},
      {JsonValue(2.9), true, 2, 2.9, "2.9"},
      {JsonValue(-2.9), true, -2, -2.9, "-2.9"},
      {JsonValue(1e300), true, std::numeric_limits<int64_t>::max(), 1e300,
       "1e+300"},
      {JsonValue(3.0), true, 3, 3, "3.0"},
      {JsonValue("42"), false, 42, 42, "42"},
      {JsonValue("4.5"), false, 0, 4.5, "4.5"},
      {JsonValue("42 "), false, 0, 0, "42 "},
      {JsonValue("abc"), false, 0, 0, "abc"},
      {JsonValue(kJsonArray), false, 0, 0, ""},
      {JsonValue(kJsonObject), false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Names the failing row, as the expectations in the loop do not.
    SCOPED_TRACE(c.value.ToCompactString());
    EXPECT_EQ(c.value.AsBoolean(), c.boolean);
    EXPECT_EQ(c.value.AsInteger(), c.integer);
    EXPECT_EQ(c.value.AsReal(), c.real);
    EXPECT_EQ(c.value.AsString(), c.text);
  }
  EXPECT_EQ(JsonValue(-1).AsUInt64(), 0u);
  // NaN is tested apart from the table because it compares unequal to itself, so the check of
  // AsReal could not pass.
  EXPECT_EQ(JsonValue(std::nan("")).AsInteger(), 0);
}

// Each row names the exact error code, so a text refused for the wrong reason also fails. The
// nesting rows use 513 levels, one more than kJsonMaxDepth, and 100000 to show that the limit is
// reached long before the input ends.
TEST(JsonValueTest, RefusesWhatIsNotStrictJson) {
  struct Case {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"empty", "", kJsonParseEmpty},
      {"blank", " \n\t", kJsonParseEmpty},
      {"unclosed", "{\"a\":1", kJsonParseSyntaxError},
      {"trailing comma in array", "[1,2,]", kJsonParseSyntaxError},
      {"trailing comma in object", "{\"a\":1,}", kJsonParseSyntaxError},
      {"trailing content", "[1] x", kJsonParseSyntaxError},
      {"two documents", "1 2", kJsonParseSyntaxError},
      {"comment", "[1 /* no */]", kJsonParseSyntaxError},
      {"single quotes", "{'a':1}", kJsonParseSyntaxError},
      {"NaN", "[NaN]", kJsonParseSyntaxError},
      {"byte order mark", "\xEF\xBB\xBF[1]", kJsonParseSyntaxError},
      {"invalid UTF-8", "[\"\xFF\"]", kJsonParseInvalidUtf8},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", kJsonParseInvalidUtf8},
      {"UTF-8 surrogate", "[\"\xED\xA0\x80\"]", kJsonParseInvalidUtf8},
      {"lone high surrogate", R"(["\ud800"])", kJsonParseBadString},
      {"lone low surrogate", R"(["\udc00"])", kJsonParseBadString},
      {"surrogates reversed", R"(["\udc00\ud800"])", kJsonParseBadString},
      {"raw control character", "[\"a\tb\"]", kJsonParseBadString},
      {"bad escape", R"(["\x41"])", kJsonParseBadString},
      {"leading zero", "[01]", kJsonParseBadNumber},
      {"beyond double", "[1e400]", kJsonParseBadNumber},
      {"huge integer beyond double", "[1" + std::string(400, '0') + "]",
       kJsonParseBadNumber},
      {"513 arrays", Nested(513, "[", "]"), kJsonParseTooDeep},
      {"deep objects", Nested(513, "{\"a\":", "") + "1" + Nested(513, "", "}"),
       kJsonParseTooDeep},
      {"100000 arrays", Nested(100000, "[", "]"), kJsonParseTooDeep},
  };
  for (const Case& c : cases) {
    // Starts as an object so that the null check below proves that the failed read cleared the old
    // content.
    JsonValue value(kJsonObject);
    EXPECT_EQ(value.ParseFromJson(c.text.data(), c.text.size(), 2, true),
              c.result)
        << c.name;
    EXPECT_TRUE(value.IsNull()) << c.name << ": a failed read leaves null";
  }
  JsonValue value;
  // The length of 10 must be ignored, since there are no bytes behind a null pointer.
  EXPECT_EQ(value.ParseFromJson(nullptr, 10, 2, true), kJsonParseEmpty);
}

TEST(JsonValueTest, AcceptsTheDepthLimitAndEdgeDocuments) {
  JsonValue value;
  std::string arrays = Nested(kJsonMaxDepth, "[", "]");
  EXPECT_EQ(value.ParseFromJson(arrays, arrays.size()), 0);
  // The 1 inside the innermost object adds no level: only containers count, so 512 objects around
  // a number are still accepted.
  std::string objects = Nested(kJsonMaxDepth, "{\"a\":", "") + "1" +
                        Nested(kJsonMaxDepth, "", "}");
  EXPECT_EQ(value.ParseFromJson(objects, objects.size()), 0);
  EXPECT_EQ(Parse(arrays).ToCompactString(), arrays);

  EXPECT_EQ(Parse("\"only text\"").AsString(), "only text");
  EXPECT_EQ(Parse(" 7 ").AsInteger(), 7);
  // The explicit length of 2 is needed because a string built from the bare literal would end at
  // the zero byte.
  EXPECT_EQ(Parse(R"("\u0000x")").AsString(), std::string("\0x", 2));
  // The pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in
  // UTF-8.
  EXPECT_EQ(Parse(R"("\ud83d\ude00")").AsString(), "\xF0\x9F\x98\x80");

  // The length bounds the text; options change nothing.
  std::string text = "[1]garbage";
  // Three bytes cover just "[1]", so the rest is never seen.
  EXPECT_EQ(value.ParseFromJson(text, 3, 18, 1), 0);
  EXPECT_EQ(value.ParseFromJson(text.c_str(), 3, 2, true), 0);
  // The length is cut to the ten bytes of the string, and now "garbage" counts as trailing
  // content.
  EXPECT_EQ(value.ParseFromJson(text, 1000), kJsonParseSyntaxError);
}

// The rows sit on both sides of each range limit. One below INT64_MIN has no exact double and
// rounds to -2^63, hence the changed last digit. Reals are written with a point or an exponent, so
// 1.0 does not come back as an integer; -0 loses its sign as an integer, while -0.0 keeps it.
TEST(JsonValueTest, NumberKinds) {
  struct Case {
    const char* text;
    JsonType type;
    const char* written;
  } cases[] = {
      {"9223372036854775807", kJsonInteger, "9223372036854775807"},
      {"-9223372036854775808", kJsonInteger, "-9223372036854775808"},
      {"9223372036854775808", kJsonUnsigned, "9223372036854775808"},
      {"18446744073709551615", kJsonUnsigned, "18446744073709551615"},
      // Beyond 64 bits: a real number.
      {"18446744073709551616", kJsonReal, "18446744073709551616.0"},
      {"-9223372036854775809", kJsonReal, "-9223372036854775808.0"},
      {"123456789012345678901234567890", kJsonReal, "1.2345678901234568e+29"},
      {"-0", kJsonInteger, "0"},
      {"-0.0", kJsonReal, "-0.0"},
      {"1.0", kJsonReal, "1.0"},
      {"1E2", kJsonReal, "100.0"},
      {"0.1", kJsonReal, "0.1"},
      {"1e21", kJsonReal, "1e+21"},
      {"5e-324", kJsonReal, "5e-324"},
  };
  for (const Case& c : cases) {
    JsonValue value = Parse(c.text);
    EXPECT_EQ(value.GetType(), c.type) << c.text;
    EXPECT_EQ(value.ToCompactString(), c.written) << c.text;
  }
  // Only number tokens are widened, never digits inside strings.
  JsonValue mixed = Parse(
      R"({"s":"a\"99999999999999999999999","n":99999999999999999999999})");
  // The escaped quote stands right before the digits, so code that took it for the end of the
  // string would treat them as a number.
  EXPECT_EQ(mixed["s"].AsString(), "a\"99999999999999999999999");
  EXPECT_TRUE(mixed["n"].IsReal());
}

TEST(JsonValueTest, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  JsonValue small = Parse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(small.ToCompactString(), R"({"a":3,"b":2})");

  // Large objects find repeats through a hash index.
  std::string text = "{";
  // Each round ends with a comma, so the two repeated keys can be appended directly after the
  // loop.
  for (int i = 0; i < 100; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"last\",\"k99\":null}";
  JsonValue large = Parse(text);
  // The text has 102 members, two of them repeats, which leaves 100.
  EXPECT_EQ(large.Size(), 100u);
  // The repeat of k7 came last in the text, yet the key keeps its original index.
  EXPECT_EQ(Keys(large)[7], "k7");
  EXPECT_EQ(large["k7"].AsString(), "last");
  EXPECT_TRUE(large["k99"].IsNull());
}

TEST(JsonValueTest, WriterAlwaysWritesValidJson) {
  struct Case {
    JsonValue value;
    std::string written;
  } cases[] = {
      {JsonValue("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f"),
       R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
       "\x7f\""},
      {JsonValue(std::string("nul\0byte", 8)), R"("nul\u0000byte")"},
      {JsonValue("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"),
       "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, one per bad byte.
      {JsonValue("a\xFF"
                 "b"),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {JsonValue("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {JsonValue("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {JsonValue("cut \xE4\xB8"), "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {JsonValue("\xF4\x90\x80\x80"),
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {JsonValue(std::nan("")), "null"},
      {JsonValue(std::numeric_limits<double>::infinity()), "null"},
      {JsonValue(2.0), "2.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.ToCompactString(), c.written);
    JsonValue back;
    // Reading the expected text back proves that it is valid JSON, which the comparison alone
    // would not show.
    EXPECT_EQ(back.ParseFromJson(c.written, c.written.size()), 0) << c.written;
  }
  // Escapes are found at every offset, whatever the word or block alignment.
  for (size_t at = 0; at < 40; ++at) {
    // Five special characters at 40 offsets give 200 strings, each with exactly one character to
    // escape.
    for (char special : {'"', '\\', '\n', '\x1f', '\0'}) {
      std::string text(40, 'a');
      text[at] = special;
      std::string written = JsonValue(text).ToCompactString();
      JsonValue back;
      // ASSERT ends the test at the first failure, as comparing the text of a failed read would
      // tell nothing more.
      ASSERT_EQ(back.ParseFromJson(written, written.size()), 0) << written;
      EXPECT_EQ(back.AsString(), text);
    }
  }
  // Bytes above the controls, DEL and multi-byte characters included, are
  // written as they are, in blocks and in the tail alike.
  std::string plain;
  // Each piece is 12 bytes long, so the loop stops at 60 bytes after five pieces.
  while (plain.size() < 50)
    plain += " \x7f~\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(JsonValue(plain).ToCompactString(), "\"" + plain + "\"");
  JsonValue keyed;
  // Keys follow the same rules as string values: the quote is escaped and the bad byte becomes
  // U+FFFD.
  keyed.SetJsonObject("k\"\xFF", 1);
  EXPECT_EQ(keyed.ToCompactString(), "{\"k\\\"\xEF\xBF\xBD\":1}");
}

TEST(JsonValueTest, StyledFilterLeavesMembersOut) {
  JsonValue doc = Parse(R"({"keep":1,"secret":2,"inner":{"secret":3,"x":4},
                            "only":{"secret":5}})");
  auto no_secrets = [](std::string_view key, const JsonValue&) {
    return key != "secret";
  };
  // The styled text is parsed again and compared in compact form, so this test does not depend on
  // indentation. An object whose members are all left out is still written, as {}.
  JsonValue back = Parse(doc.ToStyledString(no_secrets, 0));
  EXPECT_EQ(back.ToCompactString(), R"({"keep":1,"inner":{"x":4},"only":{}})");
}

TEST(JsonValueTest, VeryDeepValuesAreSafe) {
  constexpr int kDepth = 200000;
  JsonValue value;
  // Each round wraps the previous value in a new array. Moving it in and back out keeps a round
  // cheap; copying would repeat the whole tree 200000 times.
  for (int i = 0; i < kDepth; ++i) {
    JsonValue parent(kJsonArray);
    parent.AddaJsonObject(std::move(value));
    value = std::move(parent);
  }
  // Copying and, at the end of the test, destroying the two deep values would exhaust the stack if
  // either used one call per level.
  JsonValue copy = value;
  std::string text = copy.ToCompactString();
  // Written as null beyond the depth limit, so the text reads back.
  JsonValue back;
  ASSERT_EQ(back.ParseFromJson(text, text.size()), 0);
  int depth = 0;
  // Follows the first element down until it meets the null written in place of the 513th array, so
  // the count is the number of arrays kept, 512.
  for (const JsonValue* v = &back; v->IsArray(); v = &(*v)[0])
    ++depth;
  EXPECT_EQ(depth, kJsonMaxDepth);
}

TEST(JsonValueTest, CopiesAreIndependent) {
  JsonValue original = Parse(R"({"a":[1,{"b":"c"}]})");
  JsonValue copy = original;
  copy.SetJsonObject("a", 5);
  EXPECT_EQ(original.ToCompactString(), R"({"a":[1,{"b":"c"}]})");
  // The source is a part of another value, and the copy's earlier content has to be released.
  copy = original["a"];
  EXPECT_EQ(copy.ToCompactString(), R"([1,{"b":"c"}])");
  // The source lives in storage that this assignment frees, so it must be copied out before the
  // old tree goes.
  original = original["a"][1];  // assigning a value its own member
  EXPECT_EQ(original.ToCompactString(), R"({"b":"c"})");
}

}  // namespace
// Freeing holds the containers still to be freed in a few slots on the
// stack and the rest on the heap; wide, deep and mixed trees, read or built
// by hand, pass through both (the sanitizers see any part left behind).
TEST(JsonValueTest, FreeingWideAndDeepTreesLeavesNothingBehind) {
  // Forty sibling objects, each with an array holding a number and a string, give many containers
  // at the same level.
  std::string wide = "[";
  for (int i = 0; i < 40; ++i)
    wide += std::string(i ? "," : "") + R"({"k":[)" + std::to_string(i) +
            R"(,"text long enough to need its own storage"]})";
  wide += "]";
  std::string mixed = "{";
  // Member m0 holds one array and m19 holds twenty nested ones, so the branches end at different
  // depths.
  for (int i = 0; i < 20; ++i) {
    mixed += std::string(i ? "," : "") + "\"m" + std::to_string(i) +
             "\":" + Nested(i + 1, "[", "]");
  }
  mixed += "}";
  std::string deep;
  // Each round opens an array and an object, so 200 rounds nest 400 containers, within the limit
  // of 512.
  for (int i = 0; i < 200; ++i)
    deep += R"([{"a":)";
  deep += "0";
  for (int i = 0; i < 200; ++i)
    deep += "}]";
  for (const std::string& text : {wide, mixed, deep}) {
    SCOPED_TRACE(text.substr(0, 40));
    JsonValue read = Parse(text);
    JsonValue copy = read;  // built on the heap, part by part
    // Equality with the source works because the texts are built in the writer's own form, without
    // spaces or repeated keys.
    EXPECT_EQ(copy.ToCompactString(), text);
    // Frees the parsed tree while the copy lives on; the next comparison would go wrong if the two
    // shared any storage.
    read = JsonValue();
    EXPECT_EQ(copy.ToCompactString(), text);
  }
}

// Exit handlers run after the thread's own objects are gone; reading JSON
// from one (a shutdown report, a last settings write) still works.
TEST(JsonValueTest, ReadsWhileTheProcessEnds) {
  // The statement runs in a child process, and only its exit status is checked. Status 7 comes
  // solely from the end of the exit handler: a wrong read gives 1, and a handler that never ran
  // would leave the 0 from std::exit.
  EXPECT_EXIT(
      {
        // The thread's parser exists before the exit begins.
        Parse("[1]");
        std::atexit([] {
          // Several rounds show that reading works repeatedly at this stage and not just once.
          for (int i = 0; i < 3; ++i) {
            JsonValue value;
            const std::string text = R"({"a":[1,2,{"b":"text"}]})";
            if (value.ParseFromJson(text, text.size()) != kJsonParseOk ||
                value["a"][2]["b"].AsString() != "text") {
              std::_Exit(1);
            }
          }
          // std::_Exit ends the process at once with this status, without running the remaining
          // exit handlers.
          std::_Exit(7);
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace base::json
