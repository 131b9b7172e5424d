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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/datarouter/data_router.h"
#include "base/variant/variant.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/project/conversation_database/conversation_database_records.h"
#include "kevda/util/database/routed_database.h"

namespace base::threading {
class Timer;
}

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

  // Told each time the set of unsaved conversations changes, the last time
  // with an empty set once all of them are written. An empty function
  // removes the listener.
  void SetUnsavedListener(
      std::function<void(const UnsavedConversations&)> listener);

  // A row or title that failed to be written is sent again: with the next
  // write of the database, and on a timer that backs off from the first
  // delay to the longest until a write succeeds. Two seconds: room the user
  // makes is taken up before they look again; half a minute: a disk that
  // stays full costs one failed write (and its quality event) no more often.
  static constexpr uint64_t kFirstRetryMs = 2000;
  static constexpr uint64_t kLongestRetryMs = 30000;
  // Far more conversations than a user begins or renames while a disk stays
  // full; past it a new conversation's row waits for the server's list to
  // be written again instead of growing this memory without end.
  static constexpr size_t kMaxUnsaved = 1000;
  // Free room below which a failed write is put down to a full disk: a
  // write of one row and its journal needs a few pages, and less than this
  // is no room for the database to grow in.
  static constexpr uint64_t kFullDiskRoomBytes = 1 << 20;

 private:
  // A write waiting for its retry, tagged with the write it came from so
  // that the answer of an older write does not undo a newer one.
  struct PendingRow {
    ConversationColumnInfo row;
    uint64_t write = 0;
    // The file holds the conversation and lacks only what the server's list
    // gives anew with each page: written again by the retry, but the user
    // is not told of it as unsaved.
    bool refreshed_only = false;
  };
  struct PendingTitle {
    std::string title;
    uint64_t write = 0;
  };

  // False (and `callback` answered) when no request may be sent.
  bool Prepare(const Callback& callback);
  template <typename T>
  void RunDataRouterRequest(
      const char* cmd,
      const T& record,
      const std::function<void(RouterResult&)>& completion);
  static std::function<void(RouterResult&)> PlainCompletion(const char* text,
                                                            Callback callback);

  // Sends `list` (the caller's rows, with every pending row the list does
  // not hold) on the insert route, and keeps what failed for its retry.
  void SendRows(ConversationColumnInfoList list, Callback callback);
  void SendTitles(ConversationColumnInfoList list, Callback callback);
  // `stored`: with a refused write, what the file still holds of the sent
  // conversations; null when that is not known.
  void OnRowsAnswered(const std::vector<ConversationColumnInfo>& sent,
                      uint64_t write,
                      bool ok,
                      const StoredConversationRows* stored);
  void OnTitlesAnswered(const std::vector<ConversationColumnInfo>& sent,
                        uint64_t write,
                        bool ok);
  void Forget(const std::vector<std::string>& ids);
  void DropPending();
  void AfterWrite(bool ok);
  void Retry();
  void TellUnsaved();

  database::RoutedDatabase routes_;
  // What the database has not taken yet, by conversation id, for the file
  // of the user it was meant for.
  std::map<std::string, PendingRow> pending_rows_;
  std::map<std::string, PendingTitle> pending_titles_;
  std::string pending_file_;
  uint64_t writes_ = 0;
  uint64_t retry_ms_ = kFirstRetryMs;
  bool disk_full_ = false;
  std::shared_ptr<base::threading::Timer> retry_timer_;
  std::function<void(const UnsavedConversations&)> unsaved_listener_;
  // What the listener was last told, so that it hears only of changes.
  std::vector<std::string> told_;
  bool told_full_ = false;
};

// Clears the history-conversation database as clean-cache task 2, answering
// `done` (the run's own) with the outcome.
void ClearProjectConversationListDBCache(CleanTaskDone done);

}  // namespace kevda
