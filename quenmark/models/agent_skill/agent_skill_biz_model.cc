#include "quenmark/models/agent_skill/agent_skill_biz_model.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/agent_skill/agent_skill_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/cache/cache_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv {

namespace {

using Methods = biz_methods::AgentSkill;

using kevda::Variant;

// Skills of these actions and later ones are not handled by the pages.
constexpr int32_t kFirstUnsupportedAction = 13;

Variant FailureReply(std::string msg) {
  Variant reply;
  reply["suc"] = false;
  reply["data"] = Variant();
  reply["code"] = -1;
  reply["msg"] = std::move(msg);
  return reply;
}

Variant ListReply(bool success, Variant data, int32_t code, std::string msg) {
  Variant reply;
  reply["suc"] = success;
  reply["data"] = std::move(data);
  reply["code"] = code;
  reply["msg"] = std::move(msg);
  return reply;
}

}  // namespace

Variant FilterSupportedSkills(Variant&& data) {
  // Filtered in place and moved on: a list is some thousands of nodes, and
  // copying the kept skills cost more than building them did.
  Variant kept_lists(base::variant::kVariantTypeMap);
  if (!data.IsMap())
    return kept_lists;
  base::variant::VariantMap& lists = data.AsMap();
  kept_lists.AsMap().reserve(lists.size());
  size_t left_out = 0;
  for (auto& [key, value] : lists) {
    if (!value.IsArray())
      continue;
    base::variant::VariantArray& skills = value.AsArray();
    const auto end = std::remove_if(
        skills.begin(), skills.end(), [&left_out](const Variant& skill) {
          if (skill.GetInt32("skillAction") < kFirstUnsupportedAction)
            return false;
          ++left_out;
          // Ids only, and only when debugging: a skill's text is kilobytes.
          KLOG(7) << "left out a skill of an unsupported action:"
                  << skill.GetInt32("skillAction")
                  << " id:" << skill.GetString("skillId");
          return true;
        });
    skills.erase(end, skills.end());
    // The keys of `data` are unique already.
    kept_lists.AsMap().emplace_back(std::move(key), std::move(value));
  }
  if (left_out > 0)
    KLOG(3) << "found an unsupported type: " << left_out << " skills left out";
  return kept_lists;
}

void RegisterAgentSkillAndCacheBizModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<AgentSkillBizModel>());
  bindings.BindBizModel(RegisterBizModel<CacheBizModel>());
}

void AgentSkillBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void AgentSkillBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool AgentSkillBizModel::OnCall(int method,
                                const Variant* args,
                                Variant* /*result*/) {
  if (method != Methods::Sync::kReportAgentSkillExposureData)
    return false;
  return InvokeCallReportAgentSkillExposureData(args);
}

bool AgentSkillBizModel::OnAsyncCall(
    int method,
    const Variant* args,
    ResultCallback callback,
    std::shared_ptr<base::CancellationToken> token) {
  if (method != Methods::Async::kFetchAgentSkillInfoList)
    return false;
  return InvokeAsyncCallFetchAgentSkillInfoList(args, std::move(callback),
                                                std::move(token));
}

bool AgentSkillBizModel::InvokeCallReportAgentSkillExposureData(
    const Variant* args) {
  if (!VariantMapHasField(args, "action") || !args->Has("banner_id_list") ||
      !(*args)["banner_id_list"].IsArray()) {
    KLOG(6) << "params error";
    return false;
  }
  kevda::AgentSkillBizService* service = kevda::QueryAgentSkillBizService();
  if (!service) {
    KLOG(6) << "service nil";
    return false;
  }
  std::vector<Variant> ids;
  for (const Variant& id : (*args)["banner_id_list"].AsArray()) {
    if (id.IsInteger() && id.AsInteger() != 0)
      ids.push_back(id);
  }
  if (ids.empty()) {
    KLOG(6) << "banner_id_list is empty";
    return false;
  }
  const int32_t action = args->GetInt32("action");
  Variant id_list(base::variant::kVariantTypeArray);
  for (const Variant& id : ids)
    id_list.Add(id);
  KLOG(6) << "action:" << action << " banner_id_list:"
          << kevda::VariantArrayToString(id_list.AsArray());
  service->ReportAgentSkillExposureData(
      static_cast<kevda::AgentSkillExposureAction>(action), ids);
  return true;
}

bool AgentSkillBizModel::InvokeAsyncCallFetchAgentSkillInfoList(
    const Variant* args,
    ResultCallback callback,
    std::shared_ptr<base::CancellationToken> token) {
  if (!VariantMapHasField(args, "agentId")) {
    KLOG(1) << "get AgentSkill list failed, invalid params: " << ArgsText(args);
    Reply(callback, FailureReply(""));
    return false;
  }
  const std::string agent_id = args->GetString("agentId");
  const std::string category = args->GetString("adCategoryId");
  const std::string fetch_token = args->GetString("token");
  const bool is_temporary = args->GetBoolean("isTemporary");
  const int32_t style = args->GetInt32("enumInputBoxStyle");
  kevda::AgentSkillBizService* service = kevda::QueryAgentSkillBizService();
  if (!service) {
    // A page that waits must learn that nothing will come.
    KLOG(1) << "agent skill service not found";
    Reply(callback, FailureReply("agent skill service not found"));
    return true;
  }
  service->FetchAgentSkillList(
      agent_id, category, fetch_token, is_temporary, style,
      WeakCompletion<AgentSkillBizModel, bool,
                     kevda::FetchAgentSkillListResult*>(
          this, std::move(token),
          [callback = std::move(callback), agent_id](
              AgentSkillBizModel& model, bool success,
              kevda::FetchAgentSkillListResult* result) {
            model.HandleFetchInfoListResponse(callback, agent_id, success,
                                              result);
          }));
  return true;
}

void AgentSkillBizModel::HandleFetchInfoListResponse(
    const ResultCallback& callback,
    const std::string& agent_id,
    bool success,
    kevda::FetchAgentSkillListResult* result) {
  if (!result)
    return;
  Variant data = success ? FilterSupportedSkills(std::move(result->data))
                         : Variant(base::variant::kVariantTypeMap);
  const size_t count = data.AsMap().size();
  Variant reply =
      ListReply(success, std::move(data), result->code, result->message);
  if (result->from_cache)
    FireEvent(Methods::Event::kCachedSkillListLoaded, &reply);
  KLOG(6) << "get AgentSkill list agent id " << agent_id
          << ", result count:" << count;
  Reply(callback, std::move(reply));
}

}  // namespace tv
