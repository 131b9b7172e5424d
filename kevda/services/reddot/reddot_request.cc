/*
 * Sends the three red-dot requests (list pull, sub-item pull, reset) and turns their replies into
 * result structs for a callback. Each Request builds a JSON body, logs it and hands the scope a
 * reply handler that owns the callback and passes the reply to HandleBizResponse. That step fills
 * the result, with the HTTP status as `code` and the body's code as `biz_code`, and calls back.
 * The status decides about success, and the sub-item pull needs an item_list as well; the business
 * code is passed on without being judged. The callback is moved out on sending, so one request
 * object serves one request.
 */
#include "kevda/services/reddot/reddot_request.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/json_string.h"

namespace kevda {

using base::json::JsonValue;

namespace {

// The body of the requests that name a single path, the sub-item pull and the reset; the list pull
// sends an array under "path_list" instead.
std::string PathBody(const std::string& path) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("path", JsonValue(path));
  return body.ToStyledString();
}

void LogItems(const char* prefix, const std::vector<ReddotItem>& items) {
  for (const ReddotItem& item : items) {
    KLOG(6) << "[REDDOT] " << prefix << item.content << ", path:" << item.path
            << ", is_show:" << item.is_show << ", num:" << item.num
            << ", type:" << item.type
            << ", has_next_level:" << item.has_next_level
            << ", path_id:" << item.path_id;
  }
}

// Callers check IsInteger() first, so the value is a signed or an unsigned integer here.
uint64_t AsUnsigned(const JsonValue& value) {
  // A value above the signed range keeps its bits; a negative one wraps as
  // the 64-bit integer it is.
  if (value.GetType() == base::json::kJsonUnsigned)
    return value.AsUInt64();
  // For example, -1 becomes 18446744073709551615.
  return static_cast<uint64_t>(value.AsInteger());
}

}  // namespace

// Reads each key by itself: a missing key or a wrong type leaves the field as the caller passed
// it, so pass a new item to get defaults. The result is true whatever the object holds and says
// nothing about what was found.
bool ParseReddotItem(const JsonValue& object, ReddotItem& item) {
  TryGetJsonString(object["content"], item.content);
  TryGetJsonString(object["path"], item.path);
  if (object["is_show"].IsBoolean())
    item.is_show = object["is_show"].AsBoolean();
  if (object["num"].IsInteger())
    item.num = AsUnsigned(object["num"]);
  if (object["path_id"].IsInteger())
    item.path_id = AsUnsigned(object["path_id"]);
  // The low 32 bits, as the server's 64-bit value narrowed.
  if (object["type"].IsInteger())
    item.type = static_cast<int32_t>(AsUnsigned(object["type"]));
  // Narrowed like the type, so 4294967296 (2^32) reads as 0, which is no next level.
  if (object["has_next_level"].IsInteger())
    item.has_next_level =
        static_cast<int32_t>(AsUnsigned(object["has_next_level"]));
  return true;
}

// On false `items` is untouched, because the check comes before the clear. On true the old content
// is replaced, and elements that are no objects are left out, so there may be fewer items than
// array elements.
bool ParseReddotItemList(const JsonValue& array,
                         std::vector<ReddotItem>& items) {
  if (!array.IsArray())
    return false;
  items.clear();
  items.reserve(array.Size());
  for (size_t i = 0; i < array.Size(); ++i) {
    if (!array[i].IsObject())
      continue;
    ReddotItem item;
    ParseReddotItem(array[i], item);
    items.push_back(std::move(item));
  }
  return true;
}

void ReddotPullListRequest::Request(
    std::shared_ptr<cgi::HttpRequestScope> scope,
    const std::vector<std::string>& paths) {
  const std::string url = MakeCgiCommonUrlPath(kReddotPullListPath);
  // Without paths the array stays empty and the request is still sent.
  JsonValue list(base::json::kJsonArray);
  for (const std::string& path : paths)
    list.AddaJsonObject(JsonValue(path));
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("path_list", std::move(list));
  const std::string text = body.ToStyledString();
  KLOG(6) << "[REDDOT] ReddotPullListRequest request body: " << text;
  // Without a scope nothing is sent and the callback is never called, so a caller cannot count on
  // an answer.
  if (!scope)
    return;
  // The handler holds the callback itself and does not capture `this`, so the request object may
  // be gone when the reply arrives.
  scope->SendRequest(
      MakeCgiHttpRequest(url, text).Build(),
      [callback = std::move(callback_)](const cgi::HttpResponse& response) {
        HandleBizResponse(response, callback);
      },
      nullptr);
}

void ReddotPullListRequest::HandleBizResponse(const cgi::HttpResponse& response,
                                              const Callback& callback) {
  KLOG(6) << "[REDDOT] ReddotPullListRequest result: " << response.status_code
          << ",message:" << response.message << ",biz_code:" << response.code
          << ", body:" << response.data.ToStyledString();
  ReddotListResponseParam result;
  if (response.status_code == 200) {
    if (response.data.IsArray()) {
      for (size_t i = 0; i < response.data.Size(); ++i) {
        ReddotItem item;
        // No check for an object here, unlike ParseReddotItemList: an element such as 7 becomes an
        // item of defaults with an empty path, and the items stay level with the array.
        ParseReddotItem(response.data[i], item);
        result.items.push_back(std::move(item));
      }
      LogItems("ReddotPullListRequest content: ", result.items);
    }
    // Outside the array check: with status 200, data that is no array counts as a success without
    // items.
    result.success = true;
  }
  result.code = response.status_code;
  result.biz_code = response.code;
  result.message = response.message;
  KLOG(6) << "[REDDOT] ReddotPullListRequest response_params size: "
          << result.items.size();
  if (callback)
    callback(response.status_code, result);
}

ReddotPullSubDynamicItemsRequest::~ReddotPullSubDynamicItemsRequest() {
  KLOG(6) << "[REDDOT] ~ReddotPullSubDynamicItemsRequest";
}

void ReddotPullSubDynamicItemsRequest::Request(
    std::shared_ptr<cgi::HttpRequestScope> scope,
    const std::string& path) {
  const std::string url = MakeCgiCommonUrlPath(kReddotPullSubPath);
  const std::string text = PathBody(path);
  KLOG(6) << "[REDDOT] ReddotPullSubDynamicItemsRequest request body: " << text;
  if (!scope)
    return;
  // The path is copied into the handler because the reply's log line names it, long after the
  // caller's reference may have ended.
  scope->SendRequest(
      MakeCgiHttpRequest(url, text).Build(),
      [callback = std::move(callback_),
       path](const cgi::HttpResponse& response) {
        HandleBizResponse(response, callback, path);
      },
      nullptr);
}

void ReddotPullSubDynamicItemsRequest::HandleBizResponse(
    const cgi::HttpResponse& response,
    const Callback& callback,
    const std::string& path) {
  KLOG(6) << "[REDDOT] ReddotPullSubDynamicItemsRequest result: "
          << response.status_code << ",path:" << path
          << ",message:" << response.message << ",biz_code:" << response.code
          << ", body:" << response.data.ToStyledString();
  ReddotListResponseParam result;
  if (response.status_code == 200) {
    std::vector<ReddotItem> items;
    // An empty item_list is a success without items. If it is missing or no array, `success` is
    // not set although `code` will be 200, so callers have to look at `success` and not at the
    // status.
    if (ParseReddotItemList(response.data["item_list"], items)) {
      result.items = std::move(items);
      result.success = true;
      LogItems("ReddotPullSubDynamicItemsRequest content: ", result.items);
    }
  }
  result.code = response.status_code;
  result.biz_code = response.code;
  result.message = response.message;
  KLOG(6) << "[REDDOT] ReddotPullSubDynamicItemsRequest items size: "
          << result.items.size();
  if (callback)
    callback(response.status_code, result);
}

void ReddotResetRequest::Request(std::shared_ptr<cgi::HttpRequestScope> scope,
                                 const std::string& path) {
  const std::string url = MakeCgiCommonUrlPath(kReddotResetPath);
  const std::string text = PathBody(path);
  KLOG(6) << "[REDDOT] ReddotRestRequest request body: " << text;
  if (!scope)
    return;
  scope->SendRequest(
      MakeCgiHttpRequest(url, text).Build(),
      [callback = std::move(callback_)](const cgi::HttpResponse& response) {
        HandleBizResponse(response, callback);
      },
      nullptr);
}

void ReddotResetRequest::HandleBizResponse(const cgi::HttpResponse& response,
                                           const Callback& callback) {
  KLOG(6) << "[REDDOT] ReddotRestRequest result: " << response.status_code
          << ",message:" << response.message << ",biz_code:" << response.code
          << ", body:" << response.data.ToStyledString();
  ReddotResetResponseParam result;
  // A reply with status 200 and business code 3 is a success here; the 3 reaches the caller
  // through `biz_code`.
  result.success = response.status_code == 200;
  result.code = response.status_code;
  result.biz_code = response.code;
  result.message = response.message;
  KLOG(6) << "[REDDOT] ReddotRestRequest success: " << result.success;
  if (callback)
    callback(response.status_code, result);
}

}  // namespace kevda
