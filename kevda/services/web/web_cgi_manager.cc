/*
 * CheckUrlCompliance builds a JSON body, sends it through the request scope and hands the outcome
 * to the caller's callback as two booleans. The reply passes two stages: the parser attached to
 * the request turns the raw body into a code and data, then ReadUrlComplianceVerdict weighs that
 * code together with the HTTP status. A failure at either stage reaches the callback as {false,
 * true}, so the first flag is what tells a real answer from a default one.
 */
#include "kevda/services/web/web_cgi_manager.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {

namespace {

constexpr int64_t kComplianceTimeoutMs = 1000;

}  // namespace

cgi::ResponseResult UrlComplianceResponseBodyParser::Parse(
    const cgi::Response& response) {
  cgi::ResponseResult result;
  // The failure is filled in first and replaced only for an object, so an absent body or a body
  // such as [1] leaves with code -1 and no data.
  result.code = -1;
  result.message = "parse json error";
  base::json::JsonValue json =
      response.body ? response.body->ParseJson() : base::json::JsonValue();
  if (json.IsObject()) {
    result.code = 0;
    result.message = "success";
    result.data = std::move(json);
  } else {
    KLOG(3) << "[web_sdk] parse json error";
  }
  return result;
}

UrlComplianceVerdict ReadUrlComplianceVerdict(
    const cgi::HttpResponse& response) {
  if (response.status_code != 200 || response.code != 0) {
    KLOG(3) << "[web_sdk] status_code = " << response.status_code
            << ", code = " << response.code << ", msg = " << response.message;
    return {false, true};
  }
  const base::json::JsonValue& is_safe = response.data["is_safe"];
  // {"is_safe": false} gives {true, false}; a reply without the member, or with the string
  // "false", gives {true, true}.
  return {true, is_safe.IsBoolean() ? is_safe.AsBoolean() : true};
}

WebCGIManager::WebCGIManager() = default;
WebCGIManager::~WebCGIManager() = default;

void WebCGIManager::CheckUrlCompliance(
    const std::string& url,
    const std::string& trace_id,
    const std::string& agent_id,
    const std::string& path_suffix,
    WebBizService::ComplianceCallback callback) {
  base::json::JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("url_str", url);
  body.SetJsonObject("trace_id", trace_id);
  body.SetJsonObject("agent_id", agent_id);
  body.SetJsonObject("app_version", Runtime::StartupConfig().app_version);
  body.SetJsonObject("instance_id", 0);
  const std::string request_url =
      MakeCgiCommonUrlPath("api/url/check/" + path_suffix);
  auto request = MakeCgiHttpRequest(request_url, body.ToStyledString())
                     .SetTimeout(kComplianceTimeoutMs)
                     .SetResponseBodyParser(
                         std::make_shared<UrlComplianceResponseBodyParser>())
                     .Build();
  // The lambda owns the callback and captures nothing of the manager, so it depends on neither the
  // caller's arguments nor `this` when the reply comes.
  scope_.SendRequest(
      std::move(request),
      [callback = std::move(callback)](const cgi::HttpResponse& response) {
        const UrlComplianceVerdict verdict = ReadUrlComplianceVerdict(response);
        callback(verdict.answered, verdict.safe);
      },
      nullptr);
}

}  // namespace kevda
