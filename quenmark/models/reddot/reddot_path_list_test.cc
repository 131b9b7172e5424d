#include "quenmark/models/reddot/reddot_path_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"

namespace tv::reddot {
namespace {

using base::variant::Variant;

std::string MapText(const std::map<std::string, int32_t>& map) {
  std::string out;
  for (const auto& [path, type] : map)
    out += (out.empty() ? "" : " ") + path + "=" + std::to_string(type);
  return out;
}

std::string VectorText(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items)
    out += "[" + item + "]";
  return out;
}

TEST(ReddotPathListTest, PathTypeMapReadsDistinctPathsInByteOrder) {
  const struct {
    const char* json;
    const char* map;
  } cases[] = {
      {"null", ""},
      {R"({"path": "a"})", ""},
      {R"("a")", ""},
      {"7", ""},
      {"[]", ""},
      {R"([{"path": "a", "type": 2}, {"path": "a", "type": 5}])", "a=5"},
      {R"([{"path": "b", "type": 1}, {"path": "a"}])", "a=0 b=1"},
      {R"([{"path": "", "type": 1}, {"type": 3}, {}])", ""},
      {R"([{"path": "b"}, {"path": "ab"}, {"path": "a"}, {"path": "B"}])",
       "B=0 a=0 ab=0 b=0"},
      // Bytes compare unsigned: a UTF-8 text comes after every ASCII one.
      {R"([{"path": "\u00e9"}, {"path": "z"}])", "z=0 \xc3\xa9=0"},
      {R"(["a", 1, null, [{"path": "x"}]])", ""},
      {R"([{"path": "a", "type": -4, "other": true}])", "a=-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(MapText(VariantArrayToPathTypeMap(
                  base::json::JsonStrToVariant(c.json))),
              c.map);
  }
}

TEST(ReddotPathListTest, APathIsCutAtItsFirstZeroByte) {
  Variant list(base::variant::kVariantTypeArray);
  for (const std::string& path :
       {std::string("ab\0cd", 5), std::string("\0x", 2), std::string("ab")}) {
    Variant item(base::variant::kVariantTypeMap);
    item.Set("path", path);
    item.Set("type", 1);
    list.Add(std::move(item));
  }
  const auto map = VariantArrayToPathTypeMap(list);
  ASSERT_EQ(map.size(), 2u);
  // "ab\0cd" and "ab" share one entry; "\0x" is not empty, so it is read,
  // as the empty key.
  EXPECT_EQ(map.count(""), 1u);
  EXPECT_EQ(map.count("ab"), 1u);
}

TEST(ReddotPathListTest, StringVectorKeepsStringsInArrayOrder) {
  const struct {
    const char* json;
    const char* items;
  } cases[] = {
      {"null", ""},
      {R"({"a": "b"})", ""},
      {R"("x")", ""},
      {"[]", ""},
      {R"(["x", 1, null, "x", {"path": "y"}, "z"])", "[x][x][z]"},
      {R"(["", "a", ""])", "[][a][]"},
      {R"(["b", "a"])", "[b][a]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(VectorText(VariantArrayToStringVector(
                  base::json::JsonStrToVariant(c.json))),
              c.items);
  }
}

}  // namespace
}  // namespace tv::reddot
