// The conversation data service's object and its per-load bookkeeping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/chat/conversation_detail_records.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"

namespace kevda {

// The declaration is enough for a shared_ptr member, so users of this header do not depend on the
// loader's own.
class ConversationPageLoader;

// One running page load.
struct ConversationQueryTask {
  // Server time in seconds when the load began.
  uint64_t query_timestamp = 0;
  // Kept apart from success so that a request still running (false, false) can be told from one
  // that failed (true, false).
  bool cgi_finished = false;
  bool cgi_success = false;
  // The database answered, or was not asked.
  bool db_finished = false;
  std::vector<ChatMessageData> cgi_messages;
};

// Lives on kevda's main looper: its entry points, account events included,
// are called there (checked in debug and test builds).
class ConversationDataBizServiceImpl
    : public ConversationDataBizService,
      public AccountListener,
      public OnConfigChangeListener,
      public std::enable_shared_from_this<ConversationDataBizServiceImpl> {
 public:
  // The object must be owned by a shared_ptr. Otherwise weak_from_this gives an empty pointer, and
  // answers and switch updates that check it are dropped.
  ConversationDataBizServiceImpl();
  ~ConversationDataBizServiceImpl() override;

  // A copy would share the loader and its running loads with the original, yet be registered for
  // no events.
  ConversationDataBizServiceImpl(const ConversationDataBizServiceImpl&) =
      delete;
  ConversationDataBizServiceImpl& operator=(
      const ConversationDataBizServiceImpl&) = delete;

  // Pairs with OnUnInit, which must run before the object goes, because the listeners are
  // registered with a plain pointer to it.
  void OnInit() override;
  void OnUnInit() override;

  void LoadConversation(const std::string& conversation_id,
                        const LoadConversationOptions& options,
                        LoadCallback callback) override;
  // Takes local ids, while the server and the database know messages by server id; the
  // conversation must therefore be in memory.
  void DeleteChatMessages(const std::string& conversation_id,
                          const std::vector<std::string>& local_ids,
                          BoolCallback callback) override;
  // The one deletion here that does not ask the server.
  void DeleteAllChatMessages(const std::string& conversation_id,
                             BoolCallback callback) override;
  void StopChatMessages(const std::string& conversation_id,
                        BoolCallback callback) override;
  void DeleteConversation(const std::string& agent_id,
                          const std::vector<std::string>& conversation_ids,
                          BoolCallback callback) override;
  // Takes the message's index as the caller counts it; the request carries one less.
  void SetMessagesSuitable(const std::string& conversation_id,
                           const std::string& server_id,
                           int64_t server_index,
                           int64_t content_index,
                           int64_t suitable,
                           BoolCallback callback) override;
  void RemoveQueryingConversationState(
      const std::string& conversation_id) override;
  // Its callback is answered even if the service is destroyed meanwhile.
  void FetchConversationExtInfo(const std::string& conversation_id,
                                ExtInfoCallback callback) override;

  // AccountListener.
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  // OnConfigChangeListener.
  void OnConfigChanged(const std::string& key) override;

  // A plain bool without a lock, so read it on the main looper, where it is also written.
  bool database_cache_enabled() const { return database_cache_enabled_; }

 private:
  void UpdateDatabaseAbility();
  // Called after the server has accepted the deletion; the callback gets the database's result.
  void DeleteConversationsInDB(const std::vector<std::string>& conversation_ids,
                               BoolCallback callback);
  // Called only for a mark the server accepted. It has no callback, as the caller has been
  // answered by then.
  void UpdateSuitableState(const std::string& conversation_id,
                           const std::string& server_id,
                           int64_t content_index,
                           int64_t suitable);

  // Mirrors the remote switch "chat.list.enable_chat_db_cache_switch".
  bool database_cache_enabled_ = false;
  // Runs the page loads; its cache flag follows `database_cache_enabled_`.
  std::shared_ptr<ConversationPageLoader> loader_;
};

}  // namespace kevda
