/*
 * Builds and sends the two HTTP requests of the operation banners and turns their replies into
 * result structs. The list request first passes the caller's path through a filter that yields
 * either a URL on the current API host or the default list URL, while the report request posts to
 * a fixed path. Both hand their stored callback over to the reply lambda, so one object serves one
 * send. In both replies the HTTP status alone decides success, and the business code is only
 * carried along.
 */
#include "kevda/services/operation_push/operation_notification_request.h"

#include <cctype>
#include <utility>

#include "base/json/json_convert.h"
#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {

using base::json::JsonValue;
using base::variant::Variant;

namespace {

bool IsSafeApiPath(const std::string& path) {
  if (path.rfind("api/", 0) != 0)
    return false;
  for (const char* banned : {"..", "//"}) {
    if (path.find(banned) != std::string::npos)
      return false;
  }
  // Read as unsigned, so the bytes of non-ASCII text lie at 0x80 or above and are refused along
  // with DEL. The lower bound refuses space, tab, CR and LF.
  for (unsigned char c : path) {
    // '%' too: an escaped dot or slash would say what the checks above
    // refuse.
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '@' || c == '?' ||
        c == '#' || c == '%')
      return false;
  }
  return true;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed: std::tolower has undefined behaviour for a negative value
  // other than EOF, which a plain char can hold.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string StyledOf(const JsonValue& value) {
  return value.ToStyledString();
}

}  // namespace

std::string ResolveOperationNotificationUrl(const std::string& path) {
  if (path.empty())
    return MakeCgiCommonUrlPath(kOperationNotificationListPath);
  if (IsSafeApiPath(path))
    return MakeCgiCommonUrlPath(path);
  const std::string host = utils::domain::GetApiHost();
  const std::string prefix = "https://" + Lower(host) + "/";
  if (!host.empty() && path.size() > prefix.size() &&
      Lower(path.substr(0, prefix.size())) == prefix &&
      IsSafeApiPath(path.substr(prefix.size()))) {
    return MakeCgiCommonUrlPath(path.substr(prefix.size()));
  }
  KLOG(3) << "banner list path refused, fetching from the default: " << path;
  return MakeCgiCommonUrlPath(kOperationNotificationListPath);
}

void OperationNotificationRequest::RequestWithParams(
    const std::shared_ptr<cgi::HttpRequestScope>& scope,
    const std::string& path,
    const Variant& params) {
  const std::string url = ResolveOperationNotificationUrl(path);
  // Null params give an empty body instead of a serialized null.
  const std::string body =
      params.IsNull() ? std::string()
                      : base::json::VariantToJson(params).ToStyledString();
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, body);
  KLOG(6) << "OperationNotificationRequest request url:" << url
          << ", body: " << body;
  if (!scope)
    return;
  // The lambda owns the callback and does not capture this, so the request object may be gone
  // before the reply comes. After the move callback_ must not be relied on for a second send.
  scope->SendRequest(
      builder.Build(),
      [callback = std::move(callback_)](const cgi::HttpResponse& response) {
        HandleBizResponse(response, callback);
      },
      nullptr);
}

void OperationNotificationRequest::HandleBizResponse(
    const cgi::HttpResponse& response,
    const Callback& callback) {
  KLOG(6) << "OperationNotificationRequest result: " << response.status_code
          << ",message:" << response.message << ",biz_code:" << response.code
          << ", body:" << StyledOf(response.data);
  OperationNotificationListResponseParam result;
  result.code = response.status_code;
  result.biz_code = response.code;
  result.message = response.message;
  // With any other status msg_info_list keeps its default value and success stays false; the codes
  // and the message are filled in either way.
  if (response.status_code == 200) {
    result.msg_info_list = base::json::JsonToVariant(response.data);
    result.success = true;
  }
  if (result.msg_info_list.IsArray()) {
    KLOG(6) << "OperationNotificationRequest msg_info_list size: "
            << result.msg_info_list.AsArray().size();
  }
  if (callback)
    callback(response.status_code, result);
}

void OperationNotificationReportRequest::PostReport(
    const std::shared_ptr<cgi::HttpRequestScope>& scope,
    int32_t action,
    std::vector<Variant>&& task_ids,
    std::vector<Variant>&& banner_ids) {
  const std::string url =
      MakeCgiCommonUrlPath(kOperationNotificationReportPath);
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("action", JsonValue(action));
  const struct {
    const char* key;
    // References to the parameters, so the ids are read in place and neither vector is copied or
    // moved from.
    const std::vector<Variant>& ids;
  } lists[] = {{"banner_id", banner_ids}, {"task_id", task_ids}};
  for (const auto& list : lists) {
    // An empty list leaves its key out instead of sending an empty array: action 3 without ids
    // gives {"action":3}.
    if (list.ids.empty())
      continue;
    JsonValue array(base::json::kJsonArray);
    for (const Variant& id : list.ids)
      array.AddaJsonObject(base::json::VariantToJson(id));
    body.SetJsonObject(list.key, std::move(array));
  }
  const std::string text = body.ToStyledString();
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, text);
  KLOG(6) << "OperationNotificationReportRequest request body: " << text;
  if (!scope)
    return;
  scope->SendRequest(
      builder.Build(),
      [callback = std::move(callback_)](const cgi::HttpResponse& response) {
        HandleBizResponse(response, callback);
      },
      nullptr);
}

void OperationNotificationReportRequest::HandleBizResponse(
    const cgi::HttpResponse& response,
    const Callback& callback) {
  KLOG(6) << "OperationNotificationReportRequest result: "
          << response.status_code << ",message:" << response.message
          << ",biz_code:" << response.code
          << ", body:" << StyledOf(response.data);
  OperationNotificationReportResponseParam result;
  result.code = response.status_code;
  result.biz_code = response.code;
  result.message = response.message;
  result.success = response.status_code == 200;
  // Calling an empty std::function would throw. The result is a local, so a callback that needs it
  // later must copy it.
  if (callback)
    callback(response.status_code, result);
}

}  // namespace kevda
