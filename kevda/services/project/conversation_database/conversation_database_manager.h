// The one door of the projects service to the history-conversation
// database: each call becomes one data-router request to the routes of
// conversation_db_router_handler_factory.h, answered through the caller's
// callback; the manager also clears the database and rebuilds its router
// when the file has disappeared.
//
// Used on kevda's main looper only: the router and the file removal answer
// on the sender's looper, so every completion runs there too, and
// its router and clearing flag are only ever touched there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/datarouter/data_router.h"
#include "base/variant/variant.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/project/conversation_database/conversation_database_records.h"
#include "kevda/util/database/routed_database.h"

namespace kevda {

class ConversationDatabaseManager
    : public std::enable_shared_from_this<ConversationDatabaseManager> {
 public:
  using Callback =
      std::function<void(bool success, base::variant::Variant& data)>;

  struct RouterResult {
    std::shared_ptr<ConversationDatabaseManager> manager;
    std::shared_ptr<base::datarouter::DataRouter::RspPacket> rsp;
    std::shared_ptr<void> GetData() const {
      return rsp ? rsp->GetData() : nullptr;
    }
  };

  // The process-wide manager, made on first use; released when the base
  // library ends its singleton scope.
  static ConversationDatabaseManager* GetInstance();

  ConversationDatabaseManager();
  virtual ~ConversationDatabaseManager();

  void InitDatabaseManager();
  void UnInitDatabaseManager();
  // Drops the router when the file is gone, then makes one when none.
  void CheckConversationRouter();

  // Elements are maps with the row's keys; "description" fills
  // last_reply_content.
  void InsertOrReplaceConversationInfo(
      const std::string& project_id,
      const base::variant::Variant& conversation_list,
      Callback callback);
  void DeleteConversationById(const std::vector<std::string>& ids,
                              Callback callback);
  void DeleteConversationByProjectId(
      const std::vector<std::string>& project_ids,
      Callback callback);
  void DeleteExcessHistoryConversation(
      const DeleteExcessHistoryConversationReq& request,
      Callback callback);
  // data: {"data": [row maps], "total_count": n}.
  void QueryConversationInfoList(const ConversationReqInfo& request,
                                 Callback callback);
  // data: [conversation ids].
  void QueryConversationByTimeInterval(
      const QueryConversationTimeIntervalReqInfo& request,
      Callback callback);
  // Elements are maps with "id" and "title".
  void UpdateConversationInfo(const base::variant::Variant& conversation_list,
                              Callback callback);

  // Deletes the database; `callback` gets whether it is gone, once it is.
  void ClearDatabase(const std::function<void(bool)>& callback);

  bool is_clearing() const { return routes_.clearing(); }

 private:
  // False (and `callback` answered) when no request may be sent.
  bool Prepare(const Callback& callback);
  template <typename T>
  void RunDataRouterRequest(
      const char* cmd,
      const T& record,
      const std::function<void(RouterResult&)>& completion);
  static std::function<void(RouterResult&)> PlainCompletion(const char* text,
                                                            Callback callback);

  database::RoutedDatabase routes_;
};

// Clears the history-conversation database as clean-cache task 2, answering
// `done` (the run's own) with the outcome.
void ClearProjectConversationListDBCache(CleanTaskDone done);

}  // namespace kevda
