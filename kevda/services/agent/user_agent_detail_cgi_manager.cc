#include "kevda/services/agent/user_agent_detail_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda {

namespace {

constexpr char kDetailPath[] = "api/user/agent/detail";

base::ScopeSingletonContext g_cell;

void ReleaseManager(base::ScopeSingletonContext* cell) {
  delete TakeScopeSingleton<std::shared_ptr<UserAgentDetailCgiManager>>(*cell);
}

}  // namespace

cgi::ResponseResult UserAgentDetailResponseBodyParser::Parse(
    const cgi::Response& response) {
  // The body holds the agent's latest message and conversation ids: only
  // its size goes to the trace level.
  const std::string text = response.body ? response.body->ToString() : "";
  KLOG(6) << "UserAgentDetailResponseBodyParser body size: " << text.size();
  KLOG(7) << "UserAgentDetailResponseBodyParser body: " << text;
  cgi::ResponseResult result;
  result.code = -1;
  result.message = "parse json error";
  base::json::JsonValue value =
      response.body ? response.body->ParseJson() : base::json::JsonValue();
  if (value.IsObject()) {
    result.code = 0;
    result.message = "success";
    result.data = std::move(value);
  }
  return result;
}

UserAgentDetailCgiManager* UserAgentDetailCgiManager::GetInstance() {
  ScopeCellLock lock(g_cell);
  if (g_cell.instance == nullptr) {
    g_cell.instance = new std::shared_ptr<UserAgentDetailCgiManager>(
        std::make_shared<UserAgentDetailCgiManager>());
    base::RegisterScopeSingleton(&g_cell, &ReleaseManager);
  }
  return static_cast<std::shared_ptr<UserAgentDetailCgiManager>*>(
             g_cell.instance)
      ->get();
}

UserAgentDetailCgiManager::UserAgentDetailCgiManager()
    : request_scope_(cgi::MakeHttpRequestScope()) {}

void UserAgentDetailCgiManager::FetchUserAgentDetail(
    const std::string& agent_id,
    Callback callback) {
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("agentId", agent_id);
  const std::string text = body.ToStyledString();
  const std::string url = MakeCgiCommonUrlPath(kDetailPath);
  const bool https_only = url.size() >= 5 && url.compare(0, 5, "https") == 0;
  KLOG(6) << "[media cgi manager] get auth info url: " << url
          << ", https_only :" << (https_only ? "1" : "0")
          << ", req_body: " << text;
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, text);
  builder.SetResponseBodyParser(
      std::make_shared<UserAgentDetailResponseBodyParser>());
  request_scope_->SendRequest(
      builder.Build(),
      [callback = std::move(callback)](const cgi::HttpResponse& reply) {
        const UserAgentDetailResponse response = ParseUserAgentDetail(reply);
        KLOG(6) << "FetchUserAgentDetail request sucess: "
                << (response.success ? "1" : "0")
                << ", status_code: " << response.status_code
                << ", biz_code:" << response.biz_code
                << ", msg: " << response.msg;
        if (callback)
          callback(response);
      },
      nullptr);
}

}  // namespace kevda
