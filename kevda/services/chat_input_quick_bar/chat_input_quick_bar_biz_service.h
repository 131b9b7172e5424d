// The chat-input quick bar service (business service 51): sends the user's
// pin changes of quick-bar skills to the server, keeps the last known pin
// state of the signed-in user in a key-value file of that user, resends a
// change that did not reach the server, and tells its listeners of quick-bar
// pushes (type 13) and of a resend that succeeded.
//
// All operations run on kevda's main looper. Listeners are not owned; a
// listener removes itself before it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct QuickBarPinOperationData {
  std::string skillId;
  bool pinned = false;
  int64_t pinnedIndex = -1;
};

struct QuickBarPinOperationListData {
  std::vector<QuickBarPinOperationData> operationList;
  int64_t sequenceId = 0;
};

struct QuickBarPushMsgInfo {
  int64_t sequenceId = 0;
};

namespace chat_input_quick_bar {

struct ChatInputQuickBarPinOperationResult {
  // Exactly when `code` is 200.
  bool success = false;
  int32_t code = 0;
  std::string message;
  base::json::JsonValue data;
};

}  // namespace chat_input_quick_bar

class ChatInputQuickBarPushBizListener {
 public:
  virtual ~ChatInputQuickBarPushBizListener() = default;
  virtual void ReceiveQuickBarPushMsg(const QuickBarPushMsgInfo info) = 0;
  // A pending pin change reached the server on a resend.
  virtual void SyncPinInfoSuccessCallback() = 0;
};

class ChatInputQuickBarBizService : public BizService {
 public:
  using PinOperationCallback = std::function<void(
      const chat_input_quick_bar::ChatInputQuickBarPinOperationResult)>;

  ChatInputQuickBarBizService() = default;
  ChatInputQuickBarBizService(const ChatInputQuickBarBizService&) = default;
  ChatInputQuickBarBizService& operator=(const ChatInputQuickBarBizService&) =
      default;
  ~ChatInputQuickBarBizService() override = default;

  // Gates the two readers of the cache (GetCachePinInfo, SyncPinIfNeed);
  // sending and caching work either way.
  virtual void SetEnablePinCache(bool enable) = 0;
  // Sends one pin operation list; `done` must be callable.
  virtual void AsyncPinOperationRequest(QuickBarPinOperationListData data,
                                        PinOperationCallback done) = 0;
  // Resends the cached change when it is pending and its sequence id is not
  // older than `seq_id`; drops it when it is older.
  virtual void SyncPinIfNeed(int64_t seq_id) = 0;
  virtual QuickBarPinOperationListData GetCachePinInfo() = 0;
  // Adding a listener twice keeps one entry.
  virtual void AddChatInputQuickBarPushBizListener(
      ChatInputQuickBarPushBizListener* listener) = 0;
  virtual void RemoveChatInputQuickBarPushBizListener(
      ChatInputQuickBarPushBizListener* listener) = 0;
};

// Puts the quick bar service into the registry's factory table.
void RegisterChatInputQuickBarServices();

}  // namespace kevda
