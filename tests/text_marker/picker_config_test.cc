#include "text_marker/picker_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "util/core_test_support.h"

namespace tavelin::text_marker {
namespace {

TEST(PickerConfigTest, DefaultsFillTheNineListsWithTheirSizes) {
  PickerConfig map;
  load_default_app_lists(map);
  EXPECT_TRUE(get_app_filters(map, "gnome-terminal-server", "block"));
  EXPECT_TRUE(get_app_filters(map, "firefox-esr", "browser"));
  EXPECT_TRUE(get_app_filters(map, "firefox-esr", "not_block"));
  EXPECT_TRUE(get_app_filters(map, "tavelin", "self_app"));
  // Names are compared exactly.
  EXPECT_FALSE(get_app_filters(map, "Tavelin", "self_app"));
  std::optional<std::vector<AppFilter>> triple =
      get_app_filters(map, "pidgin", "disable_triple_click");
  ASSERT_TRUE(triple);
  ASSERT_EQ(triple->size(), 2u);
  EXPECT_TRUE(filters_match(*triple, "win_name", std::string("Image Preview")));
  EXPECT_FALSE(filters_match(*triple, "win_name", std::string("Buddy List")));
  // The triple-click list is created only when absent and appended to.
  load_default_app_lists(map);
  EXPECT_EQ(get_app_filters(map, "pidgin", "disable_triple_click")->size(), 4u);
  EXPECT_TRUE(get_app_filters(map, "firefox-esr", "browser")->empty());
}

TEST(PickerConfigTest, DefaultsKeepEntriesTheyDoNotName) {
  PickerConfig map;
  map["my-editor"] = AppItem{"my-editor", {{"c_key", AppProperty{}}}};
  load_default_app_lists(map);
  EXPECT_TRUE(get_app_filters(map, "my-editor", "c_key"));
}

struct ReadCase {
  const char* name;
  const char* text;
  const char* error;  // "" when readable
};

class ReadDocumentTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadDocumentTest, ReadsOrRefuses) {
  std::string error;
  std::optional<ConfigSerializer> document =
      read_config_serializer(GetParam().text, &error);
  if (std::string(GetParam().error).empty()) {
    EXPECT_TRUE(document) << error;
  } else {
    EXPECT_FALSE(document);
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReadDocumentTest,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}", "missing field `apps`"},
        ReadCase{"NoApps", R"({"apps": []})", ""},
        ReadCase{"ArrayForm", R"([[["a", {"block": [[]]}]]])", ""},
        ReadCase{"ItemWithoutPropeties", R"({"apps": [{"name": "a"}]})",
                 "missing field `propeties`"},
        ReadCase{"ItemWithoutName", R"({"apps": [{"propeties": {}}]})",
                 "missing field `name`"},
        ReadCase{"DuplicateName",
                 R"({"apps": [{"name": "a", "name": "b", "propeties": {}}]})",
                 "duplicate field `name`"},
        ReadCase{"DuplicateApps", R"({"apps": [], "apps": []})",
                 "duplicate field `apps`"},
        ReadCase{
            "UnknownMembersSkipped",
            R"({"x": 1, "apps": [{"name": "a", "y": [], "propeties": {}}]})",
            ""},
        ReadCase{"EmptyProperty",
                 R"({"apps": [{"name": "a", "propeties": {"block": {}}}]})",
                 ""},
        ReadCase{
            "FilterWithoutConditions",
            R"({"apps": [{"name": "a", "propeties": {"k": {"filters": [{}]}}}]})",
            "missing field `conditions`"},
        ReadCase{
            "ValueTrue",
            R"({"apps": [{"name": "a", "propeties": {"k": {"filters": [{"conditions": [{"name": "win_name", "value": true}]}]}}}]})",
            "Expected number or string"},
        ReadCase{
            "ValueNull",
            R"({"apps": [{"name": "a", "propeties": {"k": {"filters": [{"conditions": [{"name": "win_name", "value": null}]}]}}}]})",
            "Expected number or string"},
        ReadCase{
            "ValueObject",
            R"({"apps": [{"name": "a", "propeties": {"k": {"filters": [{"conditions": [{"name": "win_name", "value": {}}]}]}}}]})",
            "Expected number or string"},
        ReadCase{"NameNotText", R"({"apps": [{"name": 3, "propeties": {}}]})",
                 "invalid type"},
        ReadCase{"NumberBeyondDoubleInASkippedMember",
                 R"({"x": 1e999, "apps": []})", "invalid JSON"},
        ReadCase{"TrailingComma", R"({"apps": [],})", "invalid JSON"},
        ReadCase{"TrailingText", R"({"apps": []} x)", "trailing"},
        ReadCase{"LoneSurrogate",
                 R"({"apps": [{"name": "\udc00", "propeties": {}}]})",
                 "invalid JSON"},
        ReadCase{"BadUtf8",
                 "{\"apps\": [{\"name\": \"\xC3\x28\", \"propeties\": {}}]}",
                 "invalid JSON"},
        ReadCase{"DeepNesting",
                 "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                 "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
                 "invalid JSON"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      return info.param.name;
    });

ConditionValue OnlyValue(const std::string& value_json) {
  std::string error;
  const std::string text =
      R"({"apps": [{"name": "a", "propeties": {"k": {"filters": [{"conditions": [{"name": "n", "value": )" +
      value_json + "}]}]}}}]}";
  std::optional<ConfigSerializer> document =
      read_config_serializer(text, &error);
  EXPECT_TRUE(document) << error;
  if (!document)
    return std::string();
  return document->apps[0].propeties["k"].filters[0].conditions[0].value;
}

TEST(PickerConfigTest, NumbersReadAsIntegerOrFloat) {
  EXPECT_EQ(OnlyValue("9223372036854775807"),
            ConditionValue(int64_t{9223372036854775807}));
  EXPECT_EQ(OnlyValue("9223372036854775808"),
            ConditionValue(9223372036854775808.0));
  EXPECT_EQ(OnlyValue("-5"), ConditionValue(int64_t{-5}));
  EXPECT_EQ(OnlyValue("1"), ConditionValue(int64_t{1}));
  EXPECT_EQ(OnlyValue("1.0"), ConditionValue(1.0));
  EXPECT_EQ(OnlyValue("1e2"), ConditionValue(100.0));
  EXPECT_EQ(OnlyValue(R"("a\u00e9\ud83d\ude00")"),
            ConditionValue(std::string("a\xC3\xA9\xF0\x9F\x98\x80")));
}

TEST(PickerConfigTest, MatchRule) {
  const AppFilter title{{AppCondition{"win_name", std::string("Photos")}}};
  const AppFilter one{{AppCondition{"win_name", int64_t{1}}}};
  const AppFilter half{{AppCondition{"win_name", 1.0}}};
  const AppFilter nan{{AppCondition{"win_name", std::nan("")}}};
  const AppFilter other{{AppCondition{"pid", std::string("Photos")}}};
  const AppFilter both{{AppCondition{"win_name", std::string("Photos")},
                        AppCondition{"pid", std::string("Photos")}}};
  struct Case {
    std::vector<AppFilter> filters;
    ConditionValue value;
    bool match;
  } cases[] = {
      {{}, std::string("Photos"), false},
      {{AppFilter{}}, std::string("anything"), true},
      {{title}, std::string("Photos"), true},
      {{title}, std::string("photos"), false},
      {{one}, int64_t{1}, true},
      {{one}, 1.0, false},
      {{half}, int64_t{1}, false},
      {{half}, 1.0, true},
      {{nan}, std::nan(""), false},
      {{other}, std::string("Photos"), false},
      {{both}, std::string("Photos"), false},
      {{other, title}, std::string("Photos"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(filters_match(cases[i].filters, "win_name", cases[i].value),
              cases[i].match)
        << "case " << i;
}

TEST(PickerConfigTest, ConfiguredListReplacesTheDefaultsWhole) {
  tavelin::testing::LogLines lines;
  PickerConfig map;
  load_default_app_lists(map);
  const PickerConfig defaults = map;

  // Unreadable, empty and empty-list texts keep the map.
  load_app_list_json(map, "");
  load_app_list_json(map, "{}");
  load_app_list_json(map, R"({"apps": []})");
  EXPECT_EQ(map, defaults);
  EXPECT_EQ(lines.With("Failed to parse config: missing field `apps`").size(),
            1u);
  EXPECT_EQ(lines.With("config is empty").size(), 1u);

  load_app_list_json(map,
                     R"({"apps": [{"name": "x", "propeties": {"block": {}}},
                   {"name": "y", "propeties": {}},
                   {"name": "x", "propeties": {"browser": {}}}]})");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(get_app_filters(map, "firefox-esr", "browser"));
  EXPECT_FALSE(get_app_filters(map, "x", "block"));
  EXPECT_TRUE(get_app_filters(map, "x", "browser"));
  EXPECT_EQ(lines.With("duplicate app, old was replaced: ").size(), 1u);
  EXPECT_EQ(lines.With("config loaded: 2").size(), 1u);
}

TEST(PickerConfigTest, RefusesADocumentAboveOneMebibyte) {
  tavelin::testing::LogLines lines;
  PickerConfig map;
  load_default_app_lists(map);
  const PickerConfig defaults = map;
  // A readable document padded with spaces past the limit.
  std::string text = R"({"apps": [{"name": "x", "propeties": {}}]})";
  text.append(kMaxConfigDocumentBytes + 1 - text.size(), ' ');
  load_app_list_json(map, text);
  EXPECT_EQ(map, defaults);
  EXPECT_EQ(lines.With("Failed to parse config: ").size(), 1u);
  EXPECT_EQ(lines.With(std::to_string(text.size())).size(), 1u);
  // At the limit it is read.
  text.pop_back();
  load_app_list_json(map, text);
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace tavelin::text_marker
