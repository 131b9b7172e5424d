#include "kevda/services/agent_skill/agent_skill_records.h"

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/services/agent_skill/agent_skill_biz_service_impl.h"

namespace kevda {
namespace {

CGIAgentSkillListResult ParseSkillList(const std::string& text) {
  base::json::JsonValue data;
  EXPECT_EQ(data.ParseFromJson(text, text.size()), 0) << text;
  CGIAgentSkillListResult result;
  ParseAgentSkillListData(data, result);
  return result;
}

// One skill in category "c", built from the members `skill`.
AgentSkillInfo OneSkill(const std::string& skill) {
  const CGIAgentSkillListResult result = ParseSkillList(
      R"({"c": {"sequenceId": "1", "skills": [)" + skill + "]}}");
  EXPECT_EQ(result.skills.count("c"), 1u);
  if (result.skills.count("c") == 0 || result.skills.at("c").size() != 1) {
    ADD_FAILURE() << "no single skill in " << skill;
    return {};
  }
  return result.skills.at("c")[0];
}

TEST(AgentSkillListParseTest, SequenceIdComesFromTheFirstCategoryAsText) {
  const struct {
    const char* data;
    int64_t sequence_id;
  } cases[] = {
      {R"({"a": {"sequenceId": "1024", "skills": []}})", 1024},
      {R"({"a": {"sequenceId": "", "skills": []}})", 0},
      {R"({"a": {"sequenceId": "abc", "skills": []}})", 0},
      {R"({"a": {"sequenceId": 77, "skills": []}})", 77},
      {R"({"a": {"sequenceId": "5", "skills": []},
           "b": {"sequenceId": "9", "skills": []}})",
       5},
      // The first member met carries the id even without skills.
      {R"({"a": {"sequenceId": "3"}, "b": {"sequenceId": "9", "skills": []}})",
       3},
      {R"([1, 2])", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSkillList(c.data).sequence_id, c.sequence_id) << c.data;
}

TEST(AgentSkillListParseTest, CategoriesNeedASkillsArray) {
  const CGIAgentSkillListResult result = ParseSkillList(
      R"({"empty": {"skills": []}, "none": {"sequenceId": "1"},
          "text": {"skills": "x"},
          "mixed": {"skills": ["a string", {"skillId": "s"}, 3]}})");
  ASSERT_EQ(result.skills.size(), 2u);
  EXPECT_TRUE(result.skills.at("empty").empty());
  ASSERT_EQ(result.skills.at("mixed").size(), 1u);
  EXPECT_EQ(result.skills.at("mixed")[0].skillId, "s");
}

TEST(AgentSkillListParseTest, ParsingTwiceReplacesEntries) {
  base::json::JsonValue data;
  const std::string text = R"({"a": {"skills": [{"skillId": "1"}]}})";
  ASSERT_EQ(data.ParseFromJson(text, text.size()), 0);
  CGIAgentSkillListResult result;
  ParseAgentSkillListData(data, result);
  ParseAgentSkillListData(data, result);
  ASSERT_EQ(result.skills.size(), 1u);
  EXPECT_EQ(result.skills.at("a").size(), 1u);
}

TEST(AgentSkillListParseTest, TypedKeysFallBackToTheirDefaults) {
  const struct {
    const char* skill;
    std::function<void(const AgentSkillInfo&)> check;
  } cases[] = {
      {R"({"pinnedIndex": "3"})",
       [](const AgentSkillInfo& s) { EXPECT_EQ(s.pinnedIndex, 3); }},
      {R"({"pinnedIndex": "2.5"})",
       [](const AgentSkillInfo& s) { EXPECT_EQ(s.pinnedIndex, 2); }},
      {R"({"pinnedIndex": "-1"})",
       [](const AgentSkillInfo& s) { EXPECT_EQ(s.pinnedIndex, -1); }},
      {R"({"pinnedIndex": ""})",
       [](const AgentSkillInfo& s) { EXPECT_EQ(s.pinnedIndex, 0); }},
      {R"({"skillStyle": "2", "bannerId": true})",
       [](const AgentSkillInfo& s) {
         EXPECT_EQ(s.skillStyle, 0);
         EXPECT_EQ(s.bannerId, 0);
       }},
      {R"({"skillStyle": 2, "bannerId": 41})",
       [](const AgentSkillInfo& s) {
         EXPECT_EQ(s.skillStyle, 2);
         EXPECT_EQ(s.bannerId, 41);
       }},
      {R"({"pinned": "true"})",
       [](const AgentSkillInfo& s) { EXPECT_FALSE(s.pinned); }},
      {R"({"pinned": true, "skillAction": 12, "skillName": "N"})",
       [](const AgentSkillInfo& s) {
         EXPECT_TRUE(s.pinned);
         EXPECT_EQ(s.skillAction, 12);
         EXPECT_EQ(s.skillName, "N");
       }},
      {R"({"notSupportControl": ["a", "b"],
           "functionList": [{"functionId": "f", "isSelectable": true}, 1]})",
       [](const AgentSkillInfo& s) {
         EXPECT_EQ(s.notSupportControl, (std::vector<std::string>{"a", "b"}));
         ASSERT_EQ(s.functionList.size(), 1u);
         EXPECT_EQ(s.functionList[0].functionId, "f");
         EXPECT_TRUE(s.functionList[0].isSelectable);
       }},
      {R"({"skillDetail": {"backGroundColorLight": 123,
                            "backGroundColorDark": "#000",
                            "skillTitle": "T", "needPreload": true,
                            "bannerId": 7,
                            "multimedia": [{"type": "img", "size": 10}, "x"]}})",
       [](const AgentSkillInfo& s) {
         EXPECT_TRUE(s.skillDetail.backGroundColorLight.empty());
         EXPECT_EQ(s.skillDetail.backGroundColorDark, "#000");
         EXPECT_EQ(s.skillDetail.skillTitle, "T");
         EXPECT_TRUE(s.skillDetail.needPreload);
         EXPECT_EQ(s.skillDetail.bannerId, 7);
         ASSERT_EQ(s.skillDetail.multimedia.size(), 1u);
         EXPECT_EQ(s.skillDetail.multimedia[0].type, "img");
         EXPECT_EQ(s.skillDetail.multimedia[0].size, 10);
       }},
      {R"({"skillDetail": null})",
       [](const AgentSkillInfo& s) {
         EXPECT_TRUE(s.skillDetail.skillTitle.empty());
         EXPECT_FALSE(s.skillDetail.needPreload);
         EXPECT_EQ(s.skillDetail.bannerId, 0);
         EXPECT_TRUE(s.skillDetail.multimedia.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    c.check(OneSkill(c.skill));
  }
}

// Every key a skill can carry, each with its own value, and keys of no
// skill; texts given as numbers read in their JSON form, some integers and
// flags from text or numbers.
constexpr char kFullSkill[] = R"({
  "skillType": "prompt", "skillAction": "5", "skillId": 42,
  "skillIcon": "https://cdn.example/icon.png", "skillName": "Name",
  "pluginId": "plugin", "modelId": "model", "cmsId": 7, "tabExp": true,
  "skillStyle": 3, "bannerId": 41, "pinned": true, "pinnedIndex": "6",
  "unknownKey": "dropped",
  "notSupportControl": ["voice", 9],
  "functionList": [{"functionId": "f1", "isSelectable": 1, "x": 0},
                   {"functionId": "f2"}],
  "skillDetail": {
    "skillTitle": "Title", "skillPrompt": "a prompt long enough for a heap",
    "skillSubtitle": "Sub", "skillTitleIconLight": "https://light.example",
    "skillTitleIconDark": "https://dark.example",
    "backGroundColorLight": "#fff", "backGroundColorDark": "#000",
    "skillTitleImageLight": "https://img.light.example",
    "skillTitleImageDark": "https://img.dark.example",
    "defaultData": "default data", "placeHolder": "Ask", "needPreload": 2,
    "dataApiId": "api", "skillExt": "{\"k\":1}", "bannerId": "8",
    "other": [1],
    "multimedia": [{"type": "image", "url": "https://media.example/1.jpg",
                    "fileName": "1.jpg", "fileResourceId": "res", "size": 99,
                    "more": 1}]}})";

// The page form of kFullSkill, keys in the order the pages have always had.
constexpr char kFullSkillPage[] =
    R"({"skillType":"prompt","skillAction":5,"skillId":"42",)"
    R"("skillIcon":"https://cdn.example/icon.png","skillName":"Name",)"
    R"("pluginId":"plugin","modelId":"model","cmsId":"7","bannerId":41,)"
    R"("tabExp":"true","skillStyle":3,"pinned":true,"pinnedIndex":6,)"
    R"("notSupportControl":["voice","9"],)"
    R"("functionList":[{"functionId":"f1","isSelectable":true},)"
    R"({"functionId":"f2","isSelectable":false}],)"
    R"("skillDetail":{"skillTitle":"Title",)"
    R"("skillPrompt":"a prompt long enough for a heap","skillSubtitle":"Sub",)"
    R"("skillTitleIconLight":"https://light.example",)"
    R"("skillTitleIconDark":"https://dark.example",)"
    R"("skillBackgroundColorLight":"#fff","skillBackgroundColorDark":"#000",)"
    R"("skillTitleImageLight":"https://img.light.example",)"
    R"("skillTitleImageDark":"https://img.dark.example",)"
    R"("defaultData":"default data","placeHolder":"Ask","needPreload":true,)"
    R"("dataApiId":"api","skillExt":"{\"k\":1}","bannerId":8,)"
    R"("multimedia":[{"type":"image","url":"https://media.example/1.jpg",)"
    R"("fileName":"1.jpg","fileResourceId":"res","size":99}]}})";

TEST(AgentSkillListParseTest, EveryKeyReachesItsPageKey) {
  EXPECT_EQ(base::json::VariantToJsonStr(
                AgentSkillInfoToVariant(OneSkill(kFullSkill))),
            kFullSkillPage);

  // The same skills as a list, in two categories: the list's maps are made
  // differently (from an arena; the records given up or kept).
  const std::string skill = kFullSkill;
  const CGIAgentSkillListResult parsed =
      ParseSkillList(R"({"a": {"skills": [)" + skill + "," + skill + R"(]},
          "b": {"skills": [)" +
                     skill + "]}}");
  const std::string page = kFullSkillPage;
  const std::string list_page =
      R"({"a":[)" + page + "," + page + R"(],"b":[)" + page + "]}";
  EXPECT_EQ(base::json::VariantToJsonStr(AgentSkillListToVariant(parsed)),
            list_page);
  CGIAgentSkillListResult given_up = parsed;
  EXPECT_EQ(base::json::VariantToJsonStr(
                AgentSkillListToVariant(std::move(given_up))),
            list_page);
}

}  // namespace
}  // namespace kevda
