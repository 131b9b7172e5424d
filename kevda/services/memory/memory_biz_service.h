// The memory service (business service 52): the memories the server keeps
// for the signed-in user, page by page, searched by keyword and deleted, and
// the user's memory switch with its last known configuration. Used on
// kevda's main looper only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

// One saved memory; the reply keys are in brackets.
struct CGIMemoryItemInfo {
  std::string memory_id;       // "memoryId"
  std::string memory_content;  // "memoryContent"
  int32_t status = 0;          // "status", as the server gives it
  int64_t update_at = 0;       // "updateAt", as the server gives it
  std::string cid;             // "cid": the conversation it came from
  std::string msg_id;          // "msgId": the message it came from
  std::string update_id;       // "updateId": the paging cursor
};

// In every result `code` and `message` are the reply's body code and message
// when the HTTP status was 200, else -1 and "network error". Success is the
// callback's own flag, not `code`.
struct CommonMemoryResult {
  int32_t code = 0;
  std::string message;
};
struct DeleteMemoryResult {
  int32_t code = 0;
  std::string message;
};
struct UpdateMemoryConfigResult {
  int32_t code = 0;
  std::string message;
};

struct MemoryListResult {
  int32_t code = 0;
  std::string message;
  bool has_more = false;
  int32_t total_count = 0;
  std::vector<CGIMemoryItemInfo> memory_list;
};

struct SearchMemoryResult {
  int32_t code = 0;
  std::string message;
  bool has_more = false;
  // The keyword of the search, also when it failed.
  std::string search_content;
  std::vector<CGIMemoryItemInfo> memory_list;
};

struct GetMemoryConfigResult {
  int32_t code = 0;
  std::string message;
  bool enable_memory = false;
  bool is_limit_reached = false;
  std::string limit_reached_desc;
  std::string jump_url;
};

class MemoryBizService : public BizService {
 public:
  using ConfigChangeNotify = std::function<void(const GetMemoryConfigResult&)>;
  using ListCallback = std::function<void(bool success, MemoryListResult&)>;
  using DeleteCallback =
      std::function<void(bool success, const DeleteMemoryResult&)>;
  using SearchCallback =
      std::function<void(bool success, const SearchMemoryResult&)>;
  using ConfigCallback =
      std::function<void(bool success, const GetMemoryConfigResult&)>;
  using UpdateCallback =
      std::function<void(bool success, const UpdateMemoryConfigResult&)>;

  MemoryBizService() = default;
  MemoryBizService(const MemoryBizService&) = default;
  MemoryBizService& operator=(const MemoryBizService&) = default;
  ~MemoryBizService() override = default;

  // The one observer of the configuration; an empty function removes it.
  // The record it gets is valid during the call only.
  virtual void RegisterMemoryConfigChangeNotify(ConfigChangeNotify notify) = 0;
  // `last_update_id` is the update id of the last memory the caller holds;
  // empty asks for the first page. The callback may move the list out.
  virtual void GetMemoryList(int page_size,
                             const std::string& last_update_id,
                             ListCallback callback) = 0;
  // `delete_op` is passed to the server unchanged.
  virtual void DeleteMemory(int delete_op,
                            const std::vector<std::string>& memory_ids,
                            DeleteCallback callback) = 0;
  virtual void SearchMemory(const std::string& keyword,
                            int page_size,
                            const std::string& last_update_id,
                            SearchCallback callback) = 0;
  // `callback` may be empty.
  virtual void GetMemoryConfig(ConfigCallback callback) = 0;
  virtual void UpdateMemoryConfig(bool enable, UpdateCallback callback) = 0;
  // The cached configuration, at once and without a request.
  virtual GetMemoryConfigResult GetMemoryConfigDirect() = 0;
};

// Puts the memory service into the registry's factory table.
void RegisterMemoryServices();

}  // namespace kevda
