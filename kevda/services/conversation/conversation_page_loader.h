// One page load of a conversation: the server's detail page and, with the
// database cache on, the stored page, asked at the same time. The stored
// page only fills memory; the server page removes what the server no longer
// has, refreshes and adds messages, is written to the database and alone
// answers the caller. One load per conversation runs at a time.
//
// Each load is told apart by a number of its own, not by the second it began:
// a load cleared and begun again within one second (a conversation reopened
// right after an answer ends) must not take the old load's answers.
//
// Main looper only (checked in debug and test builds). Answers that arrive on
// another thread are posted there before they touch a conversation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/conversation/conversation_api_records.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"
#include "kevda/services/conversation/conversation_data_biz_service_impl.h"

namespace kevda {

class ConversationPageLoader
    : public std::enable_shared_from_this<ConversationPageLoader> {
 public:
  using Clock = std::function<uint64_t()>;

  // `clock` gives the server time in seconds; empty for the server clock.
  static std::shared_ptr<ConversationPageLoader> Create(Clock clock = {});

  ConversationPageLoader(const ConversationPageLoader&) = delete;
  ConversationPageLoader& operator=(const ConversationPageLoader&) = delete;
  ~ConversationPageLoader();

  // Answers once: code 5 at once while a load of the same conversation
  // began less than 10 s ago, otherwise after the server's answer (1 or 2).
  // A cancelled load never answers.
  void LoadConversation(const std::string& conversation_id,
                        const LoadConversationOptions& options,
                        ConversationDataBizService::LoadCallback callback);
  // The running load's answers are dropped and its caller is not answered.
  void RemoveQueryingConversationState(const std::string& conversation_id);

  void set_database_cache_enabled(bool enabled) {
    database_cache_enabled_ = enabled;
  }
  bool database_cache_enabled() const { return database_cache_enabled_; }
  bool IsQuerying(const std::string& conversation_id) const {
    return loads_.count(conversation_id) != 0;
  }

 private:
  // Which load an answer belongs to: the loader's own number for it, and the
  // server second it began, which still decides the 10 s refusal and is
  // logged.
  struct LoadId {
    uint64_t sequence = 0;
    uint64_t timestamp = 0;
  };
  struct RunningLoad {
    uint64_t sequence = 0;
    ConversationQueryTask task;
  };

  explicit ConversationPageLoader(Clock clock);

  void LoadConversationMessagesFromCGI(
      LoadId load,
      const LoadConversationOptions& options,
      ConversationDataBizService::LoadCallback callback);
  void LoadConversationMessagesFromDB(LoadId load,
                                      const LoadConversationOptions& options);
  // The running load `load` names, or null (logged) when that load was
  // cleared or replaced, or its conversation is gone.
  ConversationQueryTask* CheckQueryTask(const std::string& conversation_id,
                                        LoadId load,
                                        const char* source);
  // True while `load` is still the conversation's running load.
  bool IsCurrent(const std::string& conversation_id, LoadId load) const;
  void OnServerAnswer(LoadId load,
                      const LoadConversationOptions& options,
                      ConversationDataBizService::LoadCallback callback,
                      const FetchConversationMessagesResponse& answer);
  void OnDatabaseAnswer(LoadId load,
                        const LoadConversationOptions& options,
                        const FetchConversationMessagesResponse& answer);

  base::threading::LooperChecker checker_{"ConversationPageLoader"};
  Clock clock_;
  bool database_cache_enabled_ = false;
  // Counts the loads begun; 0 names none.
  uint64_t last_sequence_ = 0;
  std::unordered_map<std::string, RunningLoad> loads_;
};

// Writes a server page to the chat database while the cache is on; the
// result is not reported.
void AddMessagesToDB(bool database_cache_enabled,
                     const std::vector<ChatMessageData>& messages);

// Removes stored messages by server id. With the cache off the rows are
// still removed from a file that exists (none is created), so that they do
// not come back once the cache is turned on; `callback` hears true only once
// they are gone.
void RemoveMessagesInDB(bool database_cache_enabled,
                        const std::string& conversation_id,
                        const std::vector<std::string>& server_ids,
                        std::function<void(bool)> callback);

}  // namespace kevda
