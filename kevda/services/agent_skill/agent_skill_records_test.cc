#include "kevda/services/agent_skill/agent_skill_records.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kevda {
namespace {

CGIAgentSkillListResult Parse(const std::string& text) {
  base::json::JsonValue data;
  EXPECT_EQ(data.ParseFromJson(text, text.size()), 0) << text;
  CGIAgentSkillListResult result;
  ParseAgentSkillListData(data, result);
  return result;
}

// One skill in category "c", built from the members `skill`.
AgentSkillInfo OneSkill(const std::string& skill) {
  const CGIAgentSkillListResult result =
      Parse(R"({"c": {"sequenceId": "1", "skills": [)" + skill + "]}}");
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
    EXPECT_EQ(Parse(c.data).sequence_id, c.sequence_id) << c.data;
}

TEST(AgentSkillListParseTest, CategoriesNeedASkillsArray) {
  const CGIAgentSkillListResult result = Parse(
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

}  // namespace
}  // namespace kevda
