/*
 * Checks the conversions of json_convert.h on small documents built by hand: the kinds and order
 * of values, the result of failed reads, text that is not UTF-8, and the depth limit. Most tests
 * go there and back, so that a loss on either way shows up as a difference.
 */
#include "base/json/json_convert.h"

#include <gtest/gtest.h>

#include <limits>

namespace base::json {
namespace {

using variant::Variant;
using variant::VariantArray;

// The order z, a, m is not alphabetical, so a map that sorted its keys would fail. The fourth item
// is the largest uint64 and does not fit an int64, which makes it the one unsigned value here.
TEST(JsonConvertTest, TextToVariantKeepsKindsAndOrder) {
  Variant v = JsonStrToVariant(
      R"({"z":1,"a":[true,null,-2,18446744073709551615,1.5,"s"],"m":{}})");
  ASSERT_TRUE(v.IsMap());
  ASSERT_EQ(v.AsMap().size(), 3u);
  EXPECT_EQ(v.AsMap()[0].first, "z");
  EXPECT_EQ(v.AsMap()[1].first, "a");
  const VariantArray& a = v.Get("a").AsArray();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].GetType(), variant::kVariantTypeBoolean);
  EXPECT_EQ(a[1].GetType(), variant::kVariantTypeNull);
  EXPECT_EQ(a[2].GetType(), variant::kVariantTypeInt64);
  EXPECT_EQ(a[3].GetType(), variant::kVariantTypeUint64);
  EXPECT_EQ(a[3].AsUint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(a[4].GetType(), variant::kVariantTypeDouble);
  EXPECT_EQ(a[5].AsStr(), "s");
  EXPECT_TRUE(v.Get("m").IsMap());
  EXPECT_EQ(
      VariantToJsonStr(v),
      R"({"z":1,"a":[true,null,-2,18446744073709551615,1.5,"s"],"m":{}})");
}

TEST(JsonConvertTest, FailuresGiveNull) {
  const char* null_text = nullptr;
  EXPECT_TRUE(JsonStrToVariant("{bad").IsNull());
  EXPECT_TRUE(JsonStrToVariant("").IsNull());
  EXPECT_TRUE(JsonStrToVariant(null_text).IsNull());
  // The byte 0xFF never occurs in UTF-8, so the reader has to refuse the string.
  EXPECT_TRUE(JsonStrToVariant(std::string("[\"\xFF\"]")).IsNull());

  // Starts out non-null to show that a failed read clears the old value.
  Variant out("previous");
  EXPECT_FALSE(JsonStrToVariant("[1,]", out));
  EXPECT_TRUE(out.IsNull());
  // A valid "null" is told apart from a failure by the second form.
  EXPECT_TRUE(JsonStrToVariant("null", out));
  EXPECT_TRUE(out.IsNull());
}

// Takes one Variant through JsonValue and through text, and expects both ways to agree. 4000000000
// is above the int32 range and -5000000000 needs 64 bits, so a narrowing step would change them.
TEST(JsonConvertTest, VariantToJsonAndBack) {
  int object = 0;
  Variant v;
  v.Set("i32", -1);
  v.Set("u32", 4000000000u);
  v.Set("i64", int64_t{-5000000000});
  v.Set("u64", std::numeric_limits<uint64_t>::max());
  v.Set("real", 0.25);
  v.Set("flag", false);
  v.Set("text", "\xE4\xB8\xAD");
  v.Set("list", VariantArray{Variant(1), Variant(variant::kVariantTypeMap)});
  v.Set("pointer", static_cast<const void*>(&object));
  v.Set("nan", std::numeric_limits<double>::quiet_NaN());

  JsonValue json = VariantToJson(v);
  EXPECT_EQ(json["u32"].AsInteger(), 4000000000);
  EXPECT_EQ(json["u64"].AsUInt64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(json["pointer"].IsNull()) << "addresses do not leave the process";
  EXPECT_EQ(json.ToCompactString(), VariantToJsonStr(v));
  EXPECT_EQ(VariantToJsonStr(v),
            "{\"i32\":-1,\"u32\":4000000000,\"i64\":-5000000000,"
            "\"u64\":18446744073709551615,\"real\":0.25,\"flag\":false,"
            "\"text\":\"\xE4\xB8\xAD\",\"list\":[1,{}],\"pointer\":null,"
            "\"nan\":null}");

  Variant back = JsonToVariant(json);
  EXPECT_EQ(back.GetInteger("i64"), -5000000000);
  EXPECT_EQ(back.GetUint64("u64"), std::numeric_limits<uint64_t>::max());
  // The 1 is an int32 in `v` and an int64 in `back`, so equality has to compare integers by value,
  // not by width.
  EXPECT_EQ(back.Get("list"), v.Get("list"));
  EXPECT_TRUE(back.Get("pointer").IsNull());
  // Only the NaN differs: the text carries it as null.
  back.Set("nan", Variant());
  EXPECT_EQ(JsonStrToVariant(VariantToJsonStr(v)), back);
}

TEST(JsonConvertTest, TextThatIsNotUtf8StillGivesValidJson) {
  Variant v;
  // The literal is split because a hex escape takes every hex digit after it: written together,
  // the b would join \xFE. Each bad byte becomes its own U+FFFD, so two come out between a and b.
  v.Set("bad\xC0",
        "a\xFF\xFE"
        "b\n");
  std::string text = VariantToJsonStr(v);
  EXPECT_EQ(text,
            "{\"bad\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\\n\"}");
  Variant back;
  EXPECT_TRUE(JsonStrToVariant(text, back));
}

TEST(JsonConvertTest, ConversionsStopAtTheDepthLimit) {
  Variant deep;
  // Wraps the null in one more array each turn, ending ten levels past the limit.
  for (int i = 0; i < kJsonMaxDepth + 10; ++i) {
    Variant parent(variant::kVariantTypeArray);
    parent.Add(std::move(deep));
    deep = std::move(parent);
  }
  auto depth_of = [](const JsonValue& root) {
    int depth = 0;
    // Follows first elements down to the first value that is not an array, here the null put in at
    // the limit.
    for (const JsonValue* v = &root; v->IsArray(); v = &(*v)[0])
      ++depth;
    return depth;
  };
  JsonValue json = VariantToJson(deep);
  EXPECT_EQ(depth_of(json), kJsonMaxDepth);

  JsonValue deep_json;
  for (int i = 0; i < kJsonMaxDepth + 10; ++i) {
    JsonValue parent(kJsonArray);
    parent.AddaJsonObject(std::move(deep_json));
    deep_json = std::move(parent);
  }
  Variant converted = JsonToVariant(deep_json);
  int depth = 0;
  for (const Variant* v = &converted; v->IsArray(); v = &v->AsArray()[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, kJsonMaxDepth);
}

}  // namespace
}  // namespace base::json
