#include "kevda/services/agent_skill/agent_skill_cgi_manager.h"

#include <utility>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/services/chat_input_quick_bar/chat_input_quick_bar_biz_service.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda {

namespace {

using base::json::JsonValue;

constexpr char kSkillFile[] = "skills_info_zkv_file";
constexpr char kSkillListPath[] = "api/inputguide/v3/agentskills";
constexpr char kExposurePath[] = "api/v5/banner/activity_banner_mark";
constexpr int kStoreWriteOption = 5;
constexpr int32_t kInputBoxStyleChat = 1;

base::ScopeSingletonContext g_cell;

void ReleaseManager(base::ScopeSingletonContext* cell) {
  delete TakeScopeSingleton<std::shared_ptr<AgentSkillCGIManager>>(*cell);
}

bool HttpsOnly(const std::string& url) {
  return url.size() >= 5 && url.compare(0, 5, "https") == 0;
}

}  // namespace

AgentSkillCGIManager* AgentSkillCGIManager::GetInstance() {
  ScopeCellLock lock(g_cell);
  if (g_cell.instance == nullptr) {
    g_cell.instance = new std::shared_ptr<AgentSkillCGIManager>(
        std::make_shared<AgentSkillCGIManager>());
    base::RegisterScopeSingleton(&g_cell, &ReleaseManager);
  }
  return static_cast<std::shared_ptr<AgentSkillCGIManager>*>(g_cell.instance)
      ->get();
}

AgentSkillCGIManager::AgentSkillCGIManager()
    : request_scope_(cgi::MakeHttpRequestScope()), zkv_(kSkillFile) {
  KLOG(6) << "construct";
  InitCurrentUserZKV();
}

AgentSkillCGIManager::~AgentSkillCGIManager() {
  KLOG(6) << "destruct";
  zkv_.Close();
  request_scope_.reset();
}

void AgentSkillCGIManager::GetAgentSkillList(
    const CGIAgentSkillListRequest& request,
    ListCallback callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", request.agentId);
  body.SetJsonObject("category", request.category);
  body.SetJsonObject("isTemporary", request.isTemporary);
  body.SetJsonObject("enumInputBoxStyle", request.enumInputBoxStyle);
  const std::string text = body.ToStyledString();
  const std::string url = MakeCgiCommonUrlPath(kSkillListPath);
  KLOG(6) << "AgentSkill Cgi Service GetAgentSkillList url: " << url
          << ", https_only :" << (HttpsOnly(url) ? "1" : "0")
          << ", req_body: " << text;
  // The API client keeps the login token to HTTPS whatever the address says.
  std::unique_ptr<cgi::HttpRequest> http =
      MakeCgiHttpRequest(url, text).Build();

  if (cancellation_token_ && !last_token_.empty() &&
      last_token_ == request.token) {
    cancellation_token_->Cancel();
    cancellation_token_.reset();
  }
  if (request.enumInputBoxStyle == kInputBoxStyleChat) {
    // A manager made after the sign-in it would have heard of (released
    // and made again by a sign-out, say) opens the signed-in user's store
    // here.
    if (!zkv_.get())
      zkv_.Open();
    GetSkillListCache(request, callback);
  }
  last_token_ = request.token;
  cancellation_token_ = base::CancellationToken::Create();

  // The cache entry belongs to the user who asked: after an account switch
  // the reply must not land in the next user's file.
  const std::string store_path = zkv_.path();
  std::weak_ptr<AgentSkillCGIManager> weak = weak_from_this();
  request_scope_->SendRequest(
      std::move(http),
      [weak, request, store_path,
       callback = std::move(callback)](const cgi::HttpResponse& reply) {
        std::shared_ptr<AgentSkillCGIManager> self = weak.lock();
        if (!self)
          return;
        CGIAgentSkillListResult result;
        if (!CommonParseResponse(reply, result)) {
          KLOG(3) << "AgentSkill Cgi Service GetAgentSkillList failed, status "
                     "code: "
                  << reply.status_code << ", biz_code: " << reply.code;
          if (callback)
            callback(false, &result);
          return;
        }
        ParseJsonData(reply.data, result);
        if (request.enumInputBoxStyle == kInputBoxStyleChat) {
          if (self->zkv_.path() == store_path)
            self->SaveSkillListCache(request, reply.data.ToStyledString());
          else {
            KLOG(4) << "store changed since the request, list not cached";
          }
          if (ChatInputQuickBarBizService* quick_bar =
                  QueryChatInputQuickBarBizService()) {
            quick_bar->SyncPinIfNeed(result.sequence_id);
          }
        }
        KLOG(6) << "AgentSkill Cgi Service GetAgentSkillList count : "
                << result.skills.size();
        if (callback)
          callback(true, &result);
      },
      cancellation_token_);
}

void AgentSkillCGIManager::ReportAgentSkillExposureData(
    int action,
    const std::vector<base::variant::Variant>& banner_ids,
    ReportCallback callback) {
  JsonValue ids(base::json::kJsonArray);
  for (const base::variant::Variant& id : banner_ids)
    ids.AddaJsonObject(static_cast<long long>(id.AsInteger()));
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("action", action);
  body.SetJsonObject("banner_id", std::move(ids));
  const std::string text = body.ToStyledString();
  const std::string url = MakeCgiCommonUrlPath(kExposurePath);
  KLOG(6) << "AgentSkill Cgi Service report exposure url: " << url
          << ", https_only :" << (HttpsOnly(url) ? "1" : "0")
          << ", req_body: " << text;
  request_scope_->SendRequest(
      MakeCgiHttpRequest(url, text).Build(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        KLOG(6) << "report response status_code : " << reply.status_code;
        if (callback) {
          callback(reply.code == 0 || reply.code == 200,
                   static_cast<int>(reply.code), reply.message);
        }
      },
      nullptr);
}

bool AgentSkillCGIManager::CommonParseResponse(
    const cgi::HttpResponse& reply,
    CGIAgentSkillListResult& result) {
  result.status_code = reply.status_code;
  if (reply.status_code != 200) {
    KLOG(3) << "AgentSkill Cgi Service request failed, status code: "
            << reply.status_code;
    result.msg = "http error";
    return false;
  }
  result.biz_code = static_cast<int32_t>(reply.code);
  result.msg = reply.message;
  result.success = result.biz_code == 0 || result.biz_code == 200;
  KLOG(6) << "AgentSkill Cgi Service common parse response, biz_code : "
          << result.biz_code << ", msg : " << result.msg;
  return result.success;
}

std::string AgentSkillCGIManager::GenSkillListZkvKey(
    const CGIAgentSkillListRequest& request) {
  std::string key = "skills_list_info_" + request.agentId + "_" +
                    utils::GetCurrentLanguageTag();
  KLOG(6) << "key = " << key;
  return key;
}

void AgentSkillCGIManager::GetSkillListCache(
    const CGIAgentSkillListRequest& request,
    const ListCallback& callback) {
  base::zkv::ZKV* store = zkv_.get();
  if (!store) {
    KLOG(1) << "zkv uninit";
    return;
  }
  const std::string text = store->GetString(GenSkillListZkvKey(request), "");
  if (text.empty()) {
    KLOG(6) << "json empty";
    return;
  }
  JsonValue cached;
  if (cached.ParseFromJson(text, text.size()) != 0) {
    KLOG(1) << "parse json err:" << text;
    return;
  }
  CGIAgentSkillListResult result;
  ParseJsonData(cached, result);
  result.success = !result.skills.empty();
  if (!result.success) {
    KLOG(6) << "resut skill list empty:" << text;
    return;
  }
  result.from_cache = true;
  if (callback)
    callback(true, &result);
}

void AgentSkillCGIManager::SaveSkillListCache(
    const CGIAgentSkillListRequest& request,
    const std::string& text) {
  base::zkv::ZKV* store = zkv_.get();
  if (!store) {
    KLOG(1) << "zkv uninit";
    return;
  }
  store->SetString(GenSkillListZkvKey(request), text, kStoreWriteOption);
}

void AgentSkillCGIManager::InitCurrentUserZKV() {
  KLOG(6) << "init current user zkv";
  switch (zkv_.Open()) {
    case PerUserZkv::OpenResult::kAlreadyOpen:
      KLOG(6) << "already init zkv";
      break;
    case PerUserZkv::OpenResult::kNoUser:
      KLOG(1) << "zkv init failed, user_local_config_path is not available";
      break;
    case PerUserZkv::OpenResult::kFailed:
      KLOG(1) << "zkv open failed";
      break;
    case PerUserZkv::OpenResult::kOpened:
      break;
  }
}

void AgentSkillCGIManager::UnInitCurrentUserZKV() {
  if (!zkv_.Close()) {
    KLOG(6) << "uninit zkv";
  }
}

}  // namespace kevda
