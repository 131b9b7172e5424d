/*
 * Turns calls on the skill model into requests to the skill service, and the service's answers
 * into reply maps. A fetch hands over a completion that trims the lists, builds the reply, fires
 * the cached-list event where it applies and then replies. A banner report goes one way: its ids
 * are sifted and passed on, and the return value is the whole answer.
 */
#include "quenmark/models/agent_skill/agent_skill_biz_model.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/agent_skill/agent_skill_biz_service.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/cache/cache_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv {

namespace {

using kevda::Variant;

// Skills of these actions and later ones are not handled by the pages.
constexpr int32_t kFirstUnsupportedAction = 13;

// Keys come out as JSON in the order they are set here, and the tests compare whole reply texts,
// so keep the order.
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
  // Null or a bare array gives an empty map, so callers can use AsMap() on the result without a
  // check.
  if (!data.IsMap())
    return kept_lists;
  base::variant::VariantMap& lists = data.AsMap();
  kept_lists.AsMap().reserve(lists.size());
  size_t left_out = 0;
  for (auto& [key, value] : lists) {
    if (!value.IsArray())
      continue;
    base::variant::VariantArray& skills = value.AsArray();
    // remove_if keeps the order of the skills that stay and tests each skill once, so `left_out`
    // is exact. With actions 3, 12, 13 and 40 the first two stay and `left_out` grows by 2.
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
    // A list that loses all its skills is still kept, as an empty array under its key.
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

bool AgentSkillBizModel::OnReportAgentSkillExposureData(
    Service* service,
    const ReportAgentSkillExposureDataArgs& args,
    Variant* /*result*/) {
  // Only non-zero integers pass: [0, 5, "x", 6] leaves 5 and 6, while [0, "x", true] leaves
  // nothing and is refused.
  std::vector<Variant> ids;
  for (const Variant& id : args.banner_id_list.AsArray()) {
    if (id.IsInteger() && id.AsInteger() != 0)
      ids.push_back(id);
  }
  if (ids.empty()) {
    KLOG(6) << "banner_id_list is empty";
    return false;
  }
  Variant id_list(base::variant::kVariantTypeArray);
  for (const Variant& id : ids)
    id_list.Add(id);
  KLOG(6) << "action:" << args.action << " banner_id_list:"
          << kevda::VariantArrayToString(id_list.AsArray());
  service->ReportAgentSkillExposureData(
      static_cast<kevda::AgentSkillExposureAction>(args.action), ids);
  return true;
}

bool AgentSkillBizModel::OnFetchAgentSkillInfoList(
    Service* service,
    FetchAgentSkillInfoListArgs args,
    AsyncReply reply,
    Token token) {
  // The service answers from its cache and again from the server: every
  // answer reaches the caller.
  ResultCallback callback = reply.TakeCallback();
  // The completion owns the callback and its own copy of the agent id, because it can run after
  // this method has returned, and more than once.
  service->FetchAgentSkillList(
      args.agent_id, args.ad_category_id, args.token, args.is_temporary,
      args.enum_input_box_style,
      WeakCompletion<AgentSkillBizModel, bool,
                     kevda::FetchAgentSkillListResult*>(
          this, std::move(token),
          [callback = std::move(callback), agent_id = args.agent_id](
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
  // Both branches yield a map, which AsMap() below relies on; a failure drops whatever data the
  // result holds.
  Variant data = success ? FilterSupportedSkills(std::move(result->data))
                         : Variant(base::variant::kVariantTypeMap);
  // Read before `data` is moved into the reply. It counts the lists, not the skills in them.
  const size_t count = data.AsMap().size();
  Variant reply =
      ListReply(success, std::move(data), result->code, result->message);
  // The event has to come first, because `reply` is moved away below.
  if (result->from_cache)
    FireCachedSkillListLoaded(reply);
  KLOG(6) << "get AgentSkill list agent id " << agent_id
          << ", result count:" << count;
  Reply(callback, std::move(reply));
}

}  // namespace tv
