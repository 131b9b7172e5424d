#include "kevda/services/tips/tips_request.h"

#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/json_string.h"

namespace kevda {

using base::json::JsonValue;

namespace {}  // namespace

void TipsInfoRequest::Request(
    const std::shared_ptr<cgi::HttpRequestScope>& scope,
    const std::vector<std::string>& tips_types) {
  const std::string url = MakeCgiCommonUrlPath(kTipsInfoPath);
  JsonValue types(base::json::kJsonArray);
  for (const std::string& type : tips_types)
    types.AddaJsonObject(JsonValue(type));
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("tips_type", std::move(types));
  const std::string text = body.ToStyledString();
  KLOG(6) << "[TIPS] TipsInfoRequest request body: " << text;
  if (!scope)
    return;
  scope->SendRequest(
      MakeCgiHttpRequest(url, text).Build(),
      [callback = std::move(callback_)](const cgi::HttpResponse& response) {
        HandleBizResponse(response, callback);
      },
      nullptr);
}

void TipsInfoRequest::HandleBizResponse(const cgi::HttpResponse& response,
                                        const Callback& callback) {
  KLOG(6) << "[TIPS] TipsInfoRequest result: " << response.status_code
          << ",message:" << response.message << ",biz_code:" << response.code
          << ", body:" << response.data.ToStyledString();
  CGITipsInfoResult result;
  if (response.status_code == 200 && response.data.IsArray()) {
    for (size_t i = 0; i < response.data.Size(); ++i) {
      const JsonValue& element = response.data[i];
      TipsInfo info;
      TryGetJsonString(element["content"], info.content);
      TryGetJsonString(element["tips_type"], info.tips_type);
      info.is_show = true;
      result.tips_info_list.push_back(std::move(info));
    }
  }
  result.success = response.status_code == 200;
  result.code = response.status_code;
  result.biz_code = static_cast<int32_t>(response.code);
  result.message = response.message;
  if (callback)
    callback(response.status_code, result);
}

void TipsResetRequest::Request(
    const std::shared_ptr<cgi::HttpRequestScope>& scope,
    const std::string& tips_type) {
  const std::string url = MakeCgiCommonUrlPath(kTipsActionPath);
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("tips_type", JsonValue(tips_type));
  body.SetJsonObject("action", JsonValue("close"));
  const std::string text = body.ToStyledString();
  KLOG(6) << "[TIPS] TipsResetRequest request body: " << text;
  if (!scope)
    return;
  scope->SendRequest(
      MakeCgiHttpRequest(url, text).Build(),
      [callback = std::move(callback_)](const cgi::HttpResponse& response) {
        HandleBizResponse(response, callback);
      },
      nullptr);
}

void TipsResetRequest::HandleBizResponse(const cgi::HttpResponse& response,
                                         const Callback& callback) {
  KLOG(6) << "[TIPS] TipsResetRequest result: " << response.status_code
          << ",message:" << response.message << ",biz_code:" << response.code
          << ", body:" << response.data.ToStyledString();
  CGITipsResetResult result;
  result.success = response.status_code == 200;
  result.code = response.status_code;
  result.biz_code = static_cast<int32_t>(response.code);
  result.message = response.message;
  if (callback)
    callback(response.status_code, result);
}

}  // namespace kevda
