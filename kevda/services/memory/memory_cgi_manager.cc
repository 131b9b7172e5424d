#include "kevda/services/memory/memory_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda {

namespace {

using base::json::JsonValue;

constexpr char kTag[] = "[MEMORY] ";
constexpr char kListPath[] = "api/memory/list";
constexpr char kSearchPath[] = "api/memory/search";
constexpr char kDeletePath[] = "api/memory/delete";
constexpr char kConfigPath[] = "api/memory/config";
constexpr char kUpdateConfigPath[] = "api/userinfo/update_user_memory_config";

base::ScopeSingletonContext g_cell;

void ReleaseManager(void* cell) {
  delete TakeScopeSingleton<std::shared_ptr<MemoryCGIManager>>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

std::shared_ptr<MemoryCGIManager>* MakeManager() {
  return new std::shared_ptr<MemoryCGIManager>(
      std::make_shared<MemoryCGIManager>());
}

void LogParseFailure(const cgi::HttpResponse& response) {
  KLOG(3) << kTag << "parse response failed, code: " << response.status_code
          << ", msg: " << response.message;
}

CGIMemoryItemInfo ReadItem(const JsonValue& item) {
  CGIMemoryItemInfo info;
  info.memory_id = item["memoryId"].AsString();
  info.memory_content = item["memoryContent"].AsString();
  info.cid = item["cid"].AsString();
  info.msg_id = item["msgId"].AsString();
  // The server's status travels in 32 bits; a wider value keeps its low bits.
  info.status = static_cast<int32_t>(item["status"].AsInteger());
  info.update_at = item["updateAt"].AsInteger();
  info.update_id = item["updateId"].AsString();
  return info;
}

}  // namespace

bool ReadMemoryItems(const JsonValue& data,
                     std::vector<CGIMemoryItemInfo>& items) {
  if (!data.IsObject() || !data.Contain("memoryList"))
    return false;
  const JsonValue& list = data["memoryList"];
  if (!list.IsArray())
    return false;
  for (size_t i = 0; i < list.Size(); ++i) {
    if (list[i].IsObject())
      items.push_back(ReadItem(list[i]));
  }
  return true;
}

void ReadMemoryConfig(const JsonValue& data, CGIGetMemoryConfigResult& result) {
  if (!data.IsObject())
    return;
  if (data.Contain("enableMemory") && data["enableMemory"].IsBoolean())
    result.enable_memory = data["enableMemory"].AsBoolean();
  if (data.Contain("isLimitReached") && data["isLimitReached"].IsBoolean())
    result.is_limit_reached = data["isLimitReached"].AsBoolean();
  if (data.Contain("limitReachedDesc") && data["limitReachedDesc"].IsString())
    result.limit_reached_desc = data["limitReachedDesc"].AsString();
  if (data.Contain("jumpUrl") && data["jumpUrl"].IsString())
    result.jump_url = data["jumpUrl"].AsString();
}

bool ReadMemoryListData(const JsonValue& data, CGIMemoryListResult& result) {
  const bool has_list = ReadMemoryItems(data, result.memory_list);
  if (data.IsObject() && data.Contain("count") && data["count"].IsInteger())
    result.count = static_cast<int32_t>(data["count"].AsInteger());
  return has_list;
}

void ReadSearchMemoryData(const JsonValue& data,
                          CGISearchMemoryResult& result) {
  result.search_content = data["searchContent"].AsString();
  ReadMemoryItems(data, result.memory_list);
}

MemoryCGIManager* MemoryCGIManager::GetInstance() {
  return ScopeSingletonOf<std::shared_ptr<MemoryCGIManager>>(
             g_cell, &ReleaseManager, &MakeManager)
      ->get();
}

MemoryCGIManager::MemoryCGIManager()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << kTag << "Memory CGI Manager constructor";
}

MemoryCGIManager::~MemoryCGIManager() {
  KLOG(6) << kTag << "Memory CGI Manager destructor";
  request_scope_.reset();
}

bool MemoryCGIManager::CommonParseResponse(const cgi::HttpResponse& response,
                                           MemoryBaseCgiResult& result) {
  result.status_code = response.status_code;
  if (response.status_code != 200) {
    KLOG(3) << kTag << "Memory Cgi Service request failed, status code: "
            << response.status_code;
    result.message = "http error";
    return false;
  }
  result.biz_code = static_cast<int32_t>(response.code);
  result.message = response.message;
  result.success = result.biz_code == 0 || result.biz_code == 200;
  KLOG(6) << kTag << "Memory Cgi Service common parse response, biz_code : "
          << response.code << ", msg : " << response.message;
  return result.success;
}

void MemoryCGIManager::Send(const char* path,
                            const char* label,
                            const std::string& body,
                            cgi::HttpRequestScope::Callback on_reply) {
  const std::string url = MakeCgiCommonUrlPath(path);
  // The bodies name the user's memories (their ids, a search's keyword):
  // release logs carry only the address.
  KLOG(6) << kTag << label << url;
  KLOG(7) << kTag << label << url << ", req_body: " << body;
  request_scope_->SendRequest(MakeCgiHttpRequest(url, body).Build(),
                              std::move(on_reply), nullptr);
}

void MemoryCGIManager::GetMemoryList(const CGIMemoryListRequest& request,
                                     ListCallback callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("pageSize", request.page_size);
  body.SetJsonObject("lastUpdateId", request.last_update_id);
  Send(kListPath,
       "Memory Cgi Service GetMemoryList URL: ", body.ToStyledString(),
       [callback = std::move(callback)](const cgi::HttpResponse& response) {
         CGIMemoryListResult result;
         if (!CommonParseResponse(response, result)) {
           LogParseFailure(response);
           callback(false, std::move(result));
           return;
         }
         // Every memory's text: never in release logs.
         KLOG(7) << kTag << "GetMemoryList response: "
                 << response.data.ToStyledString();
         if (!ReadMemoryListData(response.data, result)) {
           KLOG(4) << kTag << "Memory Cgi Service get data empty";
         }
         KLOG(6) << kTag << "Memory Cgi Service Memory list count : "
                 << result.memory_list.size();
         callback(true, std::move(result));
       });
}

void MemoryCGIManager::SearchMemory(const CGISearchMemoryRequest& request,
                                    SearchCallback callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("pageSize", request.page_size);
  body.SetJsonObject("searchContent", request.search_content);
  body.SetJsonObject("lastUpdateId", request.last_update_id);
  Send(kSearchPath, "SearchMemory url: ", body.ToStyledString(),
       [callback = std::move(callback)](const cgi::HttpResponse& response) {
         CGISearchMemoryResult result;
         if (!CommonParseResponse(response, result)) {
           LogParseFailure(response);
           callback(false, std::move(result));
           return;
         }
         KLOG(7) << kTag
                 << "SearchMemory response: " << response.data.ToStyledString();
         ReadSearchMemoryData(response.data, result);
         KLOG(6) << kTag << "Memory Cgi Service SearchMemory list count : "
                 << result.memory_list.size();
         callback(true, std::move(result));
       });
}

void MemoryCGIManager::DeleteMemory(const CGIDeleteMemoryRequest& request,
                                    BaseCallback callback) {
  JsonValue ids(base::json::kJsonArray);
  for (const std::string& id : request.memory_id_list)
    ids.AddaJsonObject(id);
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("deleteOp", request.delete_op);
  body.SetJsonObject("memoryIdList", std::move(ids));
  KLOG(6) << kTag << "DeleteMemory count: " << request.memory_id_list.size()
          << ", op: " << request.delete_op;
  Send(kDeletePath, "DeleteMemory url: ", body.ToStyledString(),
       [callback = std::move(callback)](const cgi::HttpResponse& response) {
         KLOG(7) << kTag
                 << "DeleteMemory response: " << response.data.ToStyledString();
         MemoryBaseCgiResult result;
         const bool success = CommonParseResponse(response, result);
         if (!success)
           LogParseFailure(response);
         callback(success, &result);
       });
}

void MemoryCGIManager::GetMemoryConfig(
    const CGIGetMemoryConfigRequest& /*request*/,
    BaseCallback callback) {
  Send(kConfigPath, "GetMemoryConfig url: ",
       JsonValue(base::json::kJsonObject).ToStyledString(),
       [callback = std::move(callback)](const cgi::HttpResponse& response) {
         CGIGetMemoryConfigResult result;
         const bool success = CommonParseResponse(response, result);
         if (success) {
           KLOG(7) << kTag << "GetMemoryConfig response: "
                   << response.data.ToStyledString();
           ReadMemoryConfig(response.data, result);
           KLOG(6) << kTag << "GetMemoryConfig response read, enable: "
                   << (result.enable_memory ? 1 : 0)
                   << ", limit reached: " << (result.is_limit_reached ? 1 : 0);
         } else {
           LogParseFailure(response);
         }
         callback(success, &result);
       });
}

void MemoryCGIManager::UpdateMemoryConfig(
    const CGIUpdateMemoryConfigRequest& request,
    BaseCallback callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("closeMemorySwitch", request.close_memory_switch);
  Send(kUpdateConfigPath, "UpdateMemoryConfig url: ", body.ToStyledString(),
       [callback = std::move(callback)](const cgi::HttpResponse& response) {
         KLOG(7) << kTag << "UpdateMemoryConfig response: "
                 << response.data.ToStyledString();
         MemoryBaseCgiResult result;
         const bool success = CommonParseResponse(response, result);
         if (!success)
           LogParseFailure(response);
         callback(success, &result);
       });
}

}  // namespace kevda
