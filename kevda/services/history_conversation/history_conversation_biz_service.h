// The history-conversation service (business service 3): clears
// conversations from the user's history on the server in one batch request,
// one clear at a time, and relays the account's sign-in and sign-out to its
// listeners. The service itself is registered by its own subsystem; until it
// is, QueryHistoryConversationBizService answers null and callers answer
// their failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

namespace history_conversation {

// Sent as "operate_type"; the service passes it on without reading it.
enum class OperationType : int32_t {
  // Every conversation of the list (the id list may be empty).
  kDeleteAll = 0,
  // The listed ids.
  kDeleteListed = 1,
  // Every conversation of the list except the listed ids.
  kDeleteAllExceptListed = 2,
};

struct DeleteReq {
  OperationType operate_type = OperationType::kDeleteAll;
  int64_t clear_timestamp = 0;
  std::string project_id;
  std::vector<std::string> cid_list;
};

struct CommonResponse {
  // The server accepted the clear.
  bool success = false;
  // The reply's envelope code (its low 32 bits) and message.
  int32_t code = 0;
  std::string message;
};

}  // namespace history_conversation

// Told on the thread the account service tells its own listeners. Listeners
// belong to their callers, who remove them before they go.
class HistoryConversationBizListener {
 public:
  virtual void OnLoginSucceeded() = 0;
  virtual void OnLogout() = 0;

 protected:
  ~HistoryConversationBizListener() = default;
};

class HistoryConversationBizService : public BizService {
 public:
  // The response is valid only during the call.
  using ClearCallback =
      std::function<void(const history_conversation::CommonResponse*)>;

  HistoryConversationBizService() = default;
  HistoryConversationBizService(const HistoryConversationBizService&) = default;
  HistoryConversationBizService& operator=(
      const HistoryConversationBizService&) = default;
  ~HistoryConversationBizService() override = default;

  // Starts one clear and returns at once; `callback` runs later, at most
  // once.
  virtual void ClearConversation(history_conversation::OperationType type,
                                 int64_t clear_timestamp,
                                 const std::string& project_id,
                                 std::vector<std::string> conversation_ids,
                                 ClearCallback callback) = 0;
  virtual void AddHistoryConversationBizListener(
      HistoryConversationBizListener* listener) = 0;
  virtual void RemoveHistoryConversationBizListener(
      HistoryConversationBizListener* listener) = 0;
};

}  // namespace kevda
