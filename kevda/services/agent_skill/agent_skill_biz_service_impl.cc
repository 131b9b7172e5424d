#include "kevda/services/agent_skill/agent_skill_biz_service_impl.h"

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/agent_skill/agent_skill_cgi_manager.h"

namespace kevda {

void RegisterAgentSkillServices() {
  RegisterService<AgentSkillBizService, AgentSkillBizServiceImpl>();
}

namespace {

using base::variant::Variant;
using base::variant::VariantArena;
using base::variant::VariantArray;
using base::variant::VariantMap;

// Lives on kevda's main looper.
const base::threading::LooperChecker kAgentSkillBizServiceLooper(
    "AgentSkillBizService");

// A guess at what one skill's maps and texts take, for the arena of a list.
constexpr size_t kSkillBytes = 2048;

// Builds maps of known keys in place, in the order the callers have always
// seen: a list makes some sixty values per skill, and a lookup per key (the
// map is searched linearly) plus one heap block per node cost more than
// reading the skill did. With an arena the nodes and entry storage come
// from its blocks; without one (a single skill) from the heap.
class MapBuilder {
 public:
  MapBuilder(VariantArena* arena, size_t keys)
      : arena_(arena), entries_(arena ? arena->Entries(keys) : VariantMap()) {
    if (!arena_)
      entries_.reserve(keys);
  }

  // Keys are string views so that a literal's length is known where it is
  // written, not measured for every entry.
  void Text(std::string_view key, const std::string& text) {
    entries_.emplace_back(
        key, arena_ ? arena_->Text(std::string(text)) : Variant(text));
  }
  // Takes the text's buffer: a long text is not copied.
  void Text(std::string_view key, std::string&& text) {
    entries_.emplace_back(
        key, arena_ ? arena_->Text(std::move(text)) : Variant(std::move(text)));
  }
  // Numbers, flags and finished containers; the C++ type of `value` picks
  // the Variant kind, as an assignment would.
  void Put(std::string_view key, Variant&& value) {
    entries_.emplace_back(std::string(key), std::move(value));
  }

  // An empty array of room for `size` elements, its storage from the arena
  // when there is one (the storage of the arena's entries is its own
  // resource, valid for any container of a Variant).
  static VariantArray Array(VariantArena* arena, size_t size) {
    VariantArray array = arena ? VariantArray(arena->Entries(0).get_allocator())
                               : VariantArray();
    array.reserve(size);
    return array;
  }

  Variant Finish() {
    return arena_ ? arena_->Map(std::move(entries_))
                  : Variant(std::move(entries_));
  }

 private:
  VariantArena* const arena_;
  VariantMap entries_;
};

// A text of the records: moved out of records that their owner gives up
// (reached through non-const references), copied from kept ones. The maps
// below are templates over the records' constness for this alone.
template <typename String>
decltype(auto) Give(String& text) {
  if constexpr (std::is_const_v<String>)
    return static_cast<const std::string&>(text);
  else
    return std::move(text);
}

template <typename Detail>
Variant DetailToVariant(Detail& detail, VariantArena* arena) {
  MapBuilder map(arena, 16);
  map.Text("skillTitle", Give(detail.skillTitle));
  map.Text("skillPrompt", Give(detail.skillPrompt));
  map.Text("skillSubtitle", Give(detail.skillSubtitle));
  map.Text("skillTitleIconLight", Give(detail.skillTitleIconLight));
  map.Text("skillTitleIconDark", Give(detail.skillTitleIconDark));
  map.Text("skillBackgroundColorLight", Give(detail.backGroundColorLight));
  map.Text("skillBackgroundColorDark", Give(detail.backGroundColorDark));
  map.Text("skillTitleImageLight", Give(detail.skillTitleImageLight));
  map.Text("skillTitleImageDark", Give(detail.skillTitleImageDark));
  map.Text("defaultData", Give(detail.defaultData));
  map.Text("placeHolder", Give(detail.placeHolder));
  map.Put("needPreload", detail.needPreload);
  map.Text("dataApiId", Give(detail.dataApiId));
  map.Text("skillExt", Give(detail.skillExt));
  map.Put("bannerId", detail.bannerId);
  VariantArray multimedia = MapBuilder::Array(arena, detail.multimedia.size());
  for (auto& item : detail.multimedia) {
    MapBuilder entry(arena, 5);
    entry.Text("type", Give(item.type));
    entry.Text("url", Give(item.url));
    entry.Text("fileName", Give(item.fileName));
    entry.Text("fileResourceId", Give(item.fileResourceId));
    entry.Put("size", item.size);
    multimedia.push_back(entry.Finish());
  }
  map.Put("multimedia", Variant(std::move(multimedia)));
  return map.Finish();
}

template <typename Skill>
Variant SkillToVariant(Skill& skill, VariantArena* arena) {
  MapBuilder map(arena, 16);
  map.Text("skillType", Give(skill.skillType));
  map.Put("skillAction", skill.skillAction);
  map.Text("skillId", Give(skill.skillId));
  map.Text("skillIcon", Give(skill.skillIcon));
  map.Text("skillName", Give(skill.skillName));
  map.Text("pluginId", Give(skill.pluginId));
  map.Text("modelId", Give(skill.modelId));
  map.Text("cmsId", Give(skill.cmsId));
  map.Put("bannerId", skill.bannerId);
  map.Text("tabExp", Give(skill.tabExp));
  map.Put("skillStyle", skill.skillStyle);
  map.Put("pinned", skill.pinned);
  map.Put("pinnedIndex", skill.pinnedIndex);
  VariantArray controls =
      MapBuilder::Array(arena, skill.notSupportControl.size());
  for (auto& control : skill.notSupportControl) {
    if (arena)
      controls.push_back(arena->Text(std::string(Give(control))));
    else
      controls.push_back(Variant(Give(control)));
  }
  map.Put("notSupportControl", Variant(std::move(controls)));
  VariantArray functions = MapBuilder::Array(arena, skill.functionList.size());
  for (auto& item : skill.functionList) {
    MapBuilder entry(arena, 2);
    entry.Text("functionId", Give(item.functionId));
    entry.Put("isSelectable", item.isSelectable);
    functions.push_back(entry.Finish());
  }
  map.Put("functionList", Variant(std::move(functions)));
  map.Put("skillDetail", DetailToVariant(skill.skillDetail, arena));
  return map.Finish();
}

template <typename List>
Variant ListToVariant(List& list) {
  size_t count = 0;
  for (const auto& entry : list.skills)
    count += entry.second.size();
  // The tree outlives the arena: its blocks go back with the last node.
  VariantArena arena(kSkillBytes * (count + 1));
  MapBuilder data(&arena, list.skills.size());
  for (auto& [category, skills] : list.skills) {
    VariantArray array = MapBuilder::Array(&arena, skills.size());
    for (auto& skill : skills)
      array.push_back(SkillToVariant(skill, &arena));
    // std::map keys are unique, as the map's keys must be.
    data.Put(category, Variant(std::move(array)));
  }
  return data.Finish();
}

}  // namespace

Variant AgentSkillInfoToVariant(const AgentSkillInfo& skill) {
  return SkillToVariant(skill, nullptr);
}

Variant AgentSkillListToVariant(const CGIAgentSkillListResult& list) {
  return ListToVariant(list);
}

Variant AgentSkillListToVariant(CGIAgentSkillListResult&& list) {
  return ListToVariant(list);
}

void AgentSkillBizServiceImpl::OnInit() {
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
}

void AgentSkillBizServiceImpl::OnUnInit() {
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
}

void AgentSkillBizServiceImpl::FetchAgentSkillList(
    const std::string& agent_id,
    const std::string& ad_category_id,
    const std::string& token,
    bool is_temporary,
    int input_box_style,
    FetchCallback callback) {
  CHECK_ON_LOOPER(kAgentSkillBizServiceLooper, "FetchAgentSkillList");
  KLOG(6) << "fetch list, agent_id:" << agent_id
          << " ad_category_id:" << ad_category_id << " token:" << token
          << " is_temporary:" << (is_temporary ? "1" : "0");
  CGIAgentSkillListRequest request;
  request.agentId = agent_id;
  request.category = ad_category_id;
  request.isTemporary = is_temporary;
  request.token = token;
  request.enumInputBoxStyle = input_box_style;
  std::weak_ptr<AgentSkillBizServiceImpl> weak = weak_from_this();
  AgentSkillCGIManager::GetInstance()->GetAgentSkillList(
      request, [weak, callback = std::move(callback), agent_id](
                   bool success, CGIAgentSkillListResult* list) {
        std::shared_ptr<AgentSkillBizServiceImpl> self = weak.lock();
        if (!self || !list)
          return;
        FetchAgentSkillListResult result;
        if (list->status_code == 200) {
          result.code = list->biz_code;
          result.message = list->msg;
        } else {
          result.code = -2;
        }
        result.agent_id = agent_id;
        result.from_cache = list->from_cache;
        if (success) {
          self->sequence_id_ = list->sequence_id;
          // The manager is done with the records: their texts move into
          // the maps.
          result.data = AgentSkillListToVariant(std::move(*list));
        }
        if (callback)
          callback(success, &result);
      });
}

void AgentSkillBizServiceImpl::ReportAgentSkillExposureData(
    const AgentSkillExposureAction& action,
    const std::vector<base::variant::Variant>& banner_ids) {
  CHECK_ON_LOOPER(kAgentSkillBizServiceLooper, "ReportAgentSkillExposureData");
  AgentSkillCGIManager::GetInstance()->ReportAgentSkillExposureData(
      static_cast<int>(action), banner_ids,
      [](bool success, int code, std::string message) {
        if (success) {
          KLOG(6) << "report agent skill response success";
        } else {
          KLOG(3) << "report agent skill response fail: " << code
                  << " msg: " << message;
        }
      });
}

int64_t AgentSkillBizServiceImpl::GetSequenceId() {
  return sequence_id_;
}

void AgentSkillBizServiceImpl::OnLoginSucceeded(const AccountInfo& /*info*/) {
  AgentSkillCGIManager::GetInstance()->InitCurrentUserZKV();
}

void AgentSkillBizServiceImpl::OnLogout() {
  AgentSkillCGIManager::GetInstance()->UnInitCurrentUserZKV();
}

}  // namespace kevda
