/*
 * Fetches agent skill lists through the CGI manager, hands them to callers as Variant trees and
 * passes exposure reports on. A fetch reply becomes a result with a code; on success the nested
 * conversions build its data, from category down to multimedia entry, and its sequence id is kept
 * for GetSequenceId. Fetches and reports must start on the service's looper. From OnInit to
 * OnUnInit the service also listens for account changes and forwards login and logout to the
 * manager.
 */
#include "kevda/services/biz/agent_skill/agent_skill_biz_service_impl.h"

#include <cassert>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/src/runtime/service_factory.h"
#include "kevda/services/biz/agent_skill/agent_skill_cgi_manager.h"

namespace kevda {

void RegisterAgentSkillServices() {
  RegisterService<AgentSkillBizService, AgentSkillBizServiceImpl>();
}

namespace {

using base::variant::Variant;

// Lives on kevda's main looper.
const base::threading::LooperChecker kAgentSkillBizServiceLooper(
    "AgentSkillBizService");

// The keys are what readers of the Variant look up, and some differ from the field names:
// backGroundColorLight goes out as skillBackgroundColorLight. A key cannot be renamed along with
// its field without changing the output.
Variant DetailToVariant(const AgentSkillDetail& detail) {
  Variant map(base::variant::kVariantTypeMap);
  map["skillTitle"] = detail.skillTitle;
  map["skillPrompt"] = detail.skillPrompt;
  map["skillSubtitle"] = detail.skillSubtitle;
  map["skillTitleIconLight"] = detail.skillTitleIconLight;
  map["skillTitleIconDark"] = detail.skillTitleIconDark;
  map["skillBackgroundColorLight"] = detail.backGroundColorLight;
  map["skillBackgroundColorDark"] = detail.backGroundColorDark;
  map["skillTitleImageLight"] = detail.skillTitleImageLight;
  map["skillTitleImageDark"] = detail.skillTitleImageDark;
  map["defaultData"] = detail.defaultData;
  map["placeHolder"] = detail.placeHolder;
  map["needPreload"] = detail.needPreload;
  map["dataApiId"] = detail.dataApiId;
  map["skillExt"] = detail.skillExt;
  map["bannerId"] = detail.bannerId;
  Variant multimedia(base::variant::kVariantTypeArray);
  for (const AgentSkillMultimediaItem& item : detail.multimedia) {
    Variant entry(base::variant::kVariantTypeMap);
    entry["type"] = item.type;
    entry["url"] = item.url;
    entry["fileName"] = item.fileName;
    entry["fileResourceId"] = item.fileResourceId;
    entry["size"] = item.size;
    multimedia.Add(std::move(entry));
  }
  // Set even when there are no items, so readers find an empty array rather than a missing key.
  map["multimedia"] = std::move(multimedia);
  return map;
}

}  // namespace

Variant AgentSkillInfoToVariant(const AgentSkillInfo& skill) {
  Variant map(base::variant::kVariantTypeMap);
  map["skillType"] = skill.skillType;
  map["skillAction"] = skill.skillAction;
  map["skillId"] = skill.skillId;
  map["skillIcon"] = skill.skillIcon;
  map["skillName"] = skill.skillName;
  map["pluginId"] = skill.pluginId;
  map["modelId"] = skill.modelId;
  map["cmsId"] = skill.cmsId;
  map["bannerId"] = skill.bannerId;
  map["tabExp"] = skill.tabExp;
  map["skillStyle"] = skill.skillStyle;
  map["pinned"] = skill.pinned;
  map["pinnedIndex"] = skill.pinnedIndex;
  Variant controls(base::variant::kVariantTypeArray);
  for (const std::string& control : skill.notSupportControl)
    controls.Add(Variant(control));
  map["notSupportControl"] = std::move(controls);
  Variant functions(base::variant::kVariantTypeArray);
  for (const AgentSkillFunctionItem& item : skill.functionList) {
    Variant entry(base::variant::kVariantTypeMap);
    entry["functionId"] = item.functionId;
    entry["isSelectable"] = item.isSelectable;
    functions.Add(std::move(entry));
  }
  map["functionList"] = std::move(functions);
  map["skillDetail"] = DetailToVariant(skill.skillDetail);
  return map;
}

Variant AgentSkillListToVariant(const CGIAgentSkillListResult& list) {
  Variant data(base::variant::kVariantTypeMap);
  // A category without skills still gets its key, with an empty array.
  for (const auto& [category, skills] : list.skills) {
    Variant array(base::variant::kVariantTypeArray);
    for (const AgentSkillInfo& skill : skills)
      array.Add(AgentSkillInfoToVariant(skill));
    data[category] = std::move(array);
  }
  return data;
}

// The service registers itself by plain pointer, so OnUnInit has to remove it before the object is
// destroyed.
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
  // A strong pointer in the lambda would keep the service alive until the reply comes.
  // weak_from_this needs a shared_ptr owner; without one the lock below would fail on every reply.
  std::weak_ptr<AgentSkillBizServiceImpl> weak = weak_from_this();
  AgentSkillCGIManager::GetInstance()->GetAgentSkillList(
      request, [weak, callback = std::move(callback), agent_id](
                   bool success, const CGIAgentSkillListResult* list) {
        std::shared_ptr<AgentSkillBizServiceImpl> self = weak.lock();
        // In both cases the callback is not called, so a caller cannot count on an answer to every
        // fetch.
        if (!self || !list)
          return;
        FetchAgentSkillListResult result;
        // biz_code and msg are used only from a 200 reply: with status 500 and biz_code 0 the
        // caller gets -2, not 0.
        if (list->status_code == 200) {
          result.code = list->biz_code;
          result.message = list->msg;
        } else {
          result.code = -2;
        }
        result.agent_id = agent_id;
        result.from_cache = list->from_cache;
        // A failed fetch leaves data unset and keeps the earlier sequence id. On success the id is
        // stored before the callback runs, so a callback that asks GetSequenceId sees the new one.
        if (success) {
          result.data = AgentSkillListToVariant(*list);
          self->sequence_id_ = list->sequence_id;
        }
        // The result is a local of this lambda, so the callback must copy what it wants to keep.
        if (callback)
          callback(success, &result);
      });
}

void AgentSkillBizServiceImpl::ReportAgentSkillExposureData(
    const AgentSkillExposureAction& action,
    const std::vector<base::variant::Variant>& banner_ids) {
  CHECK_ON_LOOPER(kAgentSkillBizServiceLooper, "ReportAgentSkillExposureData");
  // The outcome is only logged, and the caller gets no result. The lambda captures nothing, so a
  // late reply does not depend on the service still existing.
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

// The id comes from the last successful reply to arrive, which need not belong to the latest
// request.
int64_t AgentSkillBizServiceImpl::GetSequenceId() {
  return sequence_id_;
}

// OnLogout makes the matching UnInitCurrentUserZKV call; neither method checks the looper or
// touches the service's own fields.
void AgentSkillBizServiceImpl::OnLoginSucceeded(const AccountInfo& /*info*/) {
  AgentSkillCGIManager::GetInstance()->InitCurrentUserZKV();
}

void AgentSkillBizServiceImpl::OnLogout() {
  AgentSkillCGIManager::GetInstance()->UnInitCurrentUserZKV();
}

}  // namespace kevda
