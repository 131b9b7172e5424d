// The one door of the conversation services to the signed-in user's chat
// database: turns each call into one data-router request, hands the answer
// to the caller's completion, clears the database, and rebuilds the router
// when the file has disappeared.
//
// Used on kevda's main looper only: the router and the file removal answer
// on the sender's looper, so every completion runs there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/datarouter/data_router.h"
#include "base/variant/variant.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/chat/conversation_detail_records.h"
#include "kevda/util/database/routed_database.h"

namespace kevda {

class ConversationDBOperation
    : public std::enable_shared_from_this<ConversationDBOperation> {
 public:
  // (success, the answer's data, the messages read).
  using Completion = std::function<void(bool success,
                                        const base::variant::Variant& data,
                                        const std::vector<ChatMessageData>&)>;
  // What a data operation does when the database file does not exist:
  // kCreate opens (and so creates) it; kExistingOnly answers success with
  // nothing done and creates nothing.
  enum class FileUse { kCreate, kExistingOnly };
  // A completion for callers that want only whether it went well.
  static Completion SuccessOnly(std::function<void(bool)> callback) {
    return [callback = std::move(callback)](
               bool success, const base::variant::Variant&,
               const std::vector<ChatMessageData>&) {
      if (callback)
        callback(success);
    };
  }

  struct RouterResult {
    std::shared_ptr<ConversationDBOperation> operation;
    std::shared_ptr<base::datarouter::DataRouter::RspPacket> response;
  };

  // The process-wide instance, made on first use; released when the base
  // library ends its singleton scope.
  static ConversationDBOperation* GetInstance();

  ConversationDBOperation();
  virtual ~ConversationDBOperation();

  void InitDatabaseManager();
  void UnInitDatabaseManager();
  // Drops the router when the file is gone, then makes one when none.
  void CheckProjectRouter();

  void InsertMessagesOfConversation(
      const std::vector<ChatMessageData>& messages,
      Completion completion,
      FileUse use = FileUse::kCreate);
  // Payload keys: "message_id", "conversation_id", "content_index",
  // "content_id", "trace_id", "suitable".
  void InsertChatMessagesContent(const base::variant::Variant& payload,
                                 Completion completion,
                                 FileUse use = FileUse::kCreate);
  // Payload keys: "conversation_id", "offset", "limit".
  void QueryChatMessagesList(const base::variant::Variant& payload,
                             Completion completion,
                             FileUse use = FileUse::kCreate);
  void RemoveChatConversations(const std::vector<std::string>& ids,
                               Completion completion,
                               FileUse use = FileUse::kCreate);
  // An empty id list removes every message of the conversation; an empty
  // conversation id is answered with failure.
  void RemoveChatMessages(const std::string& conversation_id,
                          const std::vector<std::string>& message_ids,
                          Completion completion,
                          FileUse use = FileUse::kCreate);

  // Deletes the database; `done` gets whether it is gone, once it is.
  void ClearDatabase(std::function<void(bool)> done);

  bool clearing() const { return routes_.clearing(); }

 private:
  // False (and `completion` answered) when the request must not be sent.
  bool Prepare(const char* name, FileUse use, const Completion& completion);
  // Sends `payload` on `route`; the answer's line names `operation` (a
  // literal).
  template <typename Payload>
  void Request(const char* operation,
               const char* route,
               Payload payload,
               Completion completion);
  void RunDataRouterRequest(
      const std::string& name,
      base::datarouter::DataRouter::ReqPacket::Payload payload,
      std::function<void(const RouterResult&)> completion);

  database::RoutedDatabase routes_;
};

// Clears the chat database as clean-cache task 3,
// answering `done` (the run's own) with the outcome.
void ClearConversationDBCache(CleanTaskDone done);

}  // namespace kevda
