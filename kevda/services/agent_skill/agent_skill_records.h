// The records of one agent skill list fetch: the request, the parsed skills
// and the parse of the reply's data member (which is also the cached form).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json/json_value.h"

namespace kevda {

struct CGIAgentSkillListRequest {
  std::string agentId;
  std::string category;
  bool isTemporary = false;
  // Names a stream of fetches: a new request with the same non-empty token
  // supersedes the pending one. Never sent.
  std::string token;
  // 1 (the chat input box) switches the cache and the quick-bar sync on.
  int32_t enumInputBoxStyle = 0;
};

struct AgentSkillFunctionItem {
  std::string functionId;
  bool isSelectable = false;
};

struct AgentSkillMultimediaItem {
  std::string type;
  std::string url;
  std::string fileName;
  std::string fileResourceId;
  int64_t size = 0;
};

struct AgentSkillDetail {
  std::string skillTitle;
  std::string skillPrompt;
  std::string skillSubtitle;
  std::string skillTitleIconLight;
  std::string skillTitleIconDark;
  std::string backGroundColorLight;
  std::string backGroundColorDark;
  std::string skillTitleImageLight;
  std::string skillTitleImageDark;
  std::string defaultData;
  std::string placeHolder;
  bool needPreload = false;
  std::string dataApiId;
  std::string skillExt;
  int64_t bannerId = 0;
  std::vector<AgentSkillMultimediaItem> multimedia;
};

struct AgentSkillInfo {
  std::string skillType;
  int32_t skillAction = 0;
  std::string skillId;
  std::string skillIcon;
  std::string skillName;
  std::string pluginId;
  std::string modelId;
  std::string cmsId;
  std::string tabExp;
  int64_t skillStyle = 0;
  int64_t bannerId = 0;
  bool pinned = false;
  int64_t pinnedIndex = 0;
  std::vector<AgentSkillFunctionItem> functionList;
  AgentSkillDetail skillDetail;
  std::vector<std::string> notSupportControl;
};

struct CGIAgentSkillListResult {
  bool success = false;
  int32_t status_code = 200;
  int32_t biz_code = 0;
  std::string msg;
  bool from_cache = false;
  int64_t sequence_id = 0;
  // One entry per category; the number of entries is the list's count.
  std::map<std::string, std::vector<AgentSkillInfo>> skills;
};

// Fills the sequence id (from the first category that has one) and the
// skills by category of `result` from a reply's data member. Categories
// without a "skills" array are left out; entries of the same name are
// replaced. Never fails: mistyped keys read as their defaults.
void ParseAgentSkillListData(const base::json::JsonValue& data,
                             CGIAgentSkillListResult& result);

}  // namespace kevda
