#include "kevda/services/agent_skill/agent_skill_records.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/util/number_string.h"

namespace kevda {

namespace {

using base::json::JsonValue;

// Integers the server may send as another type read as 0.
int64_t IntegerOnly(const JsonValue& value) {
  return value.IsInteger() ? value.AsInteger() : 0;
}

std::string StringOnly(const JsonValue& value) {
  return value.IsString() ? value.AsString() : std::string();
}

void ReadDetail(const JsonValue& json, AgentSkillDetail& detail) {
  detail.skillTitle = json["skillTitle"].AsString();
  detail.skillSubtitle = json["skillSubtitle"].AsString();
  detail.skillPrompt = json["skillPrompt"].AsString();
  detail.skillTitleIconLight = json["skillTitleIconLight"].AsString();
  detail.skillTitleIconDark = json["skillTitleIconDark"].AsString();
  detail.defaultData = json["defaultData"].AsString();
  detail.placeHolder = json["placeHolder"].AsString();
  detail.dataApiId = json["dataApiId"].AsString();
  detail.skillExt = json["skillExt"].AsString();
  detail.needPreload = json["needPreload"].AsBoolean();
  detail.bannerId = json["bannerId"].AsInteger();
  detail.backGroundColorLight = StringOnly(json["backGroundColorLight"]);
  detail.backGroundColorDark = StringOnly(json["backGroundColorDark"]);
  detail.skillTitleImageLight = StringOnly(json["skillTitleImageLight"]);
  detail.skillTitleImageDark = StringOnly(json["skillTitleImageDark"]);
  const JsonValue& multimedia = json["multimedia"];
  if (!multimedia.IsArray())
    return;
  for (size_t i = 0; i < multimedia.Size(); ++i) {
    const JsonValue& item = multimedia[i];
    if (!item.IsObject())
      continue;
    AgentSkillMultimediaItem read;
    read.type = item["type"].AsString();
    read.url = item["url"].AsString();
    read.fileName = item["fileName"].AsString();
    read.fileResourceId = item["fileResourceId"].AsString();
    read.size = item["size"].AsInteger();
    detail.multimedia.push_back(std::move(read));
  }
}

AgentSkillInfo ReadSkill(const JsonValue& json) {
  AgentSkillInfo skill;
  skill.skillType = json["skillType"].AsString();
  skill.skillAction = static_cast<int32_t>(json["skillAction"].AsInteger());
  skill.skillId = json["skillId"].AsString();
  skill.skillIcon = json["skillIcon"].AsString();
  skill.skillName = json["skillName"].AsString();
  skill.pluginId = json["pluginId"].AsString();
  skill.modelId = json["modelId"].AsString();
  skill.cmsId = json["cmsId"].AsString();
  skill.tabExp = json["tabExp"].AsString();
  skill.skillStyle = IntegerOnly(json["skillStyle"]);
  skill.bannerId = IntegerOnly(json["bannerId"]);
  skill.pinned = json["pinned"].IsBoolean() && json["pinned"].AsBoolean();
  skill.pinnedIndex = StringToInt64(json["pinnedIndex"].AsString());
  const JsonValue& controls = json["notSupportControl"];
  if (controls.IsArray()) {
    for (size_t i = 0; i < controls.Size(); ++i)
      skill.notSupportControl.push_back(controls[i].AsString());
  }
  const JsonValue& functions = json["functionList"];
  if (functions.IsArray()) {
    for (size_t i = 0; i < functions.Size(); ++i) {
      const JsonValue& item = functions[i];
      if (!item.IsObject())
        continue;
      skill.functionList.push_back(
          {item["functionId"].AsString(), item["isSelectable"].AsBoolean()});
    }
  }
  if (json["skillDetail"].IsObject())
    ReadDetail(json["skillDetail"], skill.skillDetail);
  return skill;
}

}  // namespace

void ParseAgentSkillListData(const JsonValue& data,
                             CGIAgentSkillListResult& result) {
  bool sequence_taken = false;
  for (const JsonValue::Member& member : data) {
    const JsonValue& category = member.second;
    if (!sequence_taken && category.Contain("sequenceId")) {
      result.sequence_id = StringToInt64(category["sequenceId"].AsString());
      sequence_taken = true;
    }
    const JsonValue& skills = category["skills"];
    if (!skills.IsArray()) {
      KLOG(4) << "AgentSkill Cgi Service GetAgentSkillList get data empty";
      continue;
    }
    std::vector<AgentSkillInfo> list;
    list.reserve(skills.Size());
    for (size_t i = 0; i < skills.Size(); ++i) {
      if (skills[i].IsObject())
        list.push_back(ReadSkill(skills[i]));
    }
    result.skills[member.first] = std::move(list);
  }
}

}  // namespace kevda
