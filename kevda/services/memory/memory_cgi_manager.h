// The one object that talks to the server about the user's memory: the five
// memory endpoints, their bodies, the success rule of their replies and the
// readers of their data. It keeps no state between requests; caching and
// change reports belong to the memory service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/memory/memory_biz_service.h"

namespace kevda {

struct CGIMemoryListRequest {
  int32_t page_size = 0;
  std::string last_update_id;
};

struct CGISearchMemoryRequest {
  int32_t page_size = 0;
  std::string search_content;
  std::string last_update_id;
};

struct CGIDeleteMemoryRequest {
  int32_t delete_op = 0;
  std::vector<std::string> memory_id_list;
};

struct CGIGetMemoryConfigRequest {};

struct CGIUpdateMemoryConfigRequest {
  bool close_memory_switch = false;
};

struct MemoryBaseCgiResult {
  bool success = false;
  // The HTTP status of the reply.
  int32_t status_code = 200;
  // The body code of the reply; 0 unless the HTTP status was 200.
  int32_t biz_code = 0;
  std::string message;
};

struct CGIMemoryListResult : MemoryBaseCgiResult {
  int32_t count = 0;
  std::vector<CGIMemoryItemInfo> memory_list;
};

struct CGISearchMemoryResult : MemoryBaseCgiResult {
  std::vector<CGIMemoryItemInfo> memory_list;
  std::string search_content;
};

struct CGIGetMemoryConfigResult : MemoryBaseCgiResult {
  bool enable_memory = false;
  bool is_limit_reached = false;
  std::string limit_reached_desc;
  std::string jump_url;
};

// Readers of a successful reply's data member, also used by the fuzz target.
// The items of "memoryList" when it is an array (objects only, in order);
// false when there is no such array.
bool ReadMemoryItems(const base::json::JsonValue& data,
                     std::vector<CGIMemoryItemInfo>& items);
// The four configuration members, each only when present with its type.
void ReadMemoryConfig(const base::json::JsonValue& data,
                      CGIGetMemoryConfigResult& result);
// "count" when it is an integer, else `result.count` stays; the items.
bool ReadMemoryListData(const base::json::JsonValue& data,
                        CGIMemoryListResult& result);
void ReadSearchMemoryData(const base::json::JsonValue& data,
                          CGISearchMemoryResult& result);

class MemoryCGIManager : public std::enable_shared_from_this<MemoryCGIManager> {
 public:
  using ListCallback = std::function<void(bool success, CGIMemoryListResult)>;
  using SearchCallback =
      std::function<void(bool success, CGISearchMemoryResult)>;
  // For GetMemoryConfig the record is a CGIGetMemoryConfigResult.
  using BaseCallback =
      std::function<void(bool success, const MemoryBaseCgiResult* result)>;

  // Made on first use; released with the base library's scope singletons.
  static MemoryCGIManager* GetInstance();

  MemoryCGIManager();
  virtual ~MemoryCGIManager();
  MemoryCGIManager(const MemoryCGIManager&) = delete;
  MemoryCGIManager& operator=(const MemoryCGIManager&) = delete;

  // Each callback runs once on the main looper, for a failed reply too.
  void GetMemoryList(const CGIMemoryListRequest& request,
                     ListCallback callback);
  void SearchMemory(const CGISearchMemoryRequest& request,
                    SearchCallback callback);
  void DeleteMemory(const CGIDeleteMemoryRequest& request,
                    BaseCallback callback);
  void GetMemoryConfig(const CGIGetMemoryConfigRequest& request,
                       BaseCallback callback);
  void UpdateMemoryConfig(const CGIUpdateMemoryConfigRequest& request,
                          BaseCallback callback);

  // Fills the four common fields; true when the reply counts as a success
  // (HTTP 200 and body code 0 or 200).
  static bool CommonParseResponse(const cgi::HttpResponse& response,
                                  MemoryBaseCgiResult& result);

 private:
  void Send(const char* path,
            const char* label,
            const std::string& body,
            cgi::HttpRequestScope::Callback on_reply);

  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
