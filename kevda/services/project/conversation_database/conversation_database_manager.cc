#include "kevda/services/project/conversation_database/conversation_database_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/timer.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/project/conversation_database/conversation_db_router_handler_factory.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

constexpr database::RoutedDatabaseTexts kConversationTexts = {
    .already_open = nullptr,
    .no_worker = "[ConversationDB] InitDatabaseManager no worker looper",
    .clear = "[ConversationDB] ClearDatabase",
    .head = "[ConversationDB] ",
    .path_null = "[ConversationDB] InitDatabaseManager path null",
    .path_empty = "[ConversationDB] InitDatabaseManager path empty",
    .opened = "[ConversationDB] InitDatabaseManager db dir:",
    .closed = "[ConversationDB] UnInitDatabaseManager",
    .file_missing =
        "[ConversationDB] CheckConversationRouter database by !IsFileExist",
    .request = "[ConversationDB] RunDataRouterRequest cmd:",
    .answer = "[ConversationDB] RunDataRouterRequest error code:",
    .clear_answered = "[ConversationDB] ClearDatabase CallBack",
    .clear_nothing = "[ConversationDB] ClearDatabase dir_path empty:",
    .clear_remove = "[ConversationDB] ClearDatabase remove db file",
    .clear_removed = "[ConversationDB] ClearDatabase CallBack remove file",
};

template <typename T>
DataRouter::ReqPacket::Payload MakePayload(const T& value) {
  return database::OwnedPayload(value);
}

// The list is deleted through its interface, as the handlers see it.
template <>
DataRouter::ReqPacket::Payload MakePayload(
    const ConversationColumnInfoList& value) {
  return database::OwnedPayload<ConversationColumnInfoList,
                                IConversationResult>(value);
}

// Whether `stored` differs from `row` only in what the server's list gives
// anew with every page it sends: the time and text of the latest reply and
// the server's time tag. The rest is what the user chose for the
// conversation (title, project, pin, model, agent) or what does not change
// once it is begun; a difference there is named to the user as unsaved.
bool DiffersOnlyInRefreshed(const ConversationColumnInfo& row,
                            const ConversationColumnInfo& stored) {
  ConversationColumnInfo refreshed = stored;
  refreshed.last_replied_at = row.last_replied_at;
  refreshed.last_reply_content = row.last_reply_content;
  refreshed.data_time_tag = row.data_time_tag;
  return refreshed == row;
}

const base::variant::VariantArray& ArrayOf(const Variant& v) {
  static const base::variant::VariantArray* const kEmpty =
      new base::variant::VariantArray();
  return v.IsArray() ? v.AsArray() : *kEmpty;
}

}  // namespace

ConversationDatabaseManager* ConversationDatabaseManager::GetInstance() {
  return database::SharedScopeSingleton<ConversationDatabaseManager>::Get();
}

ConversationDatabaseManager::ConversationDatabaseManager()
    : routes_(
          kConversationTexts,
          "conversation_database_error",
          &ConversationDBHelper::FilePath,
          &database::FactoryFor<ConversationPushDBDataRouteHandlerFactory>) {}

ConversationDatabaseManager::~ConversationDatabaseManager() {
  routes_.Release();
}

void ConversationDatabaseManager::InitDatabaseManager() {
  routes_.Open();
}

void ConversationDatabaseManager::UnInitDatabaseManager() {
  // Closed for a sign-out or a switched-off cache: what waits is not written
  // into the next user's database.
  DropPending();
  routes_.Close();
}

void ConversationDatabaseManager::CheckConversationRouter() {
  routes_.Check();
}

bool ConversationDatabaseManager::Prepare(const Callback& callback) {
  if (!routes_.clearing())
    routes_.Check();
  // Nobody signed in leaves no router to send through.
  if (routes_.clearing() || !routes_.is_open()) {
    Variant none;
    callback(false, none);
    return false;
  }
  return true;
}

template <typename T>
void ConversationDatabaseManager::RunDataRouterRequest(
    const char* cmd,
    const T& record,
    const std::function<void(RouterResult&)>& completion) {
  routes_.Send(cmd ? cmd : "", MakePayload(record), weak_from_this(),
               [this, completion](database::RoutedDatabase::Response rsp) {
                 RouterResult result{shared_from_this(), std::move(rsp)};
                 completion(result);
               });
}

std::function<void(ConversationDatabaseManager::RouterResult&)>
ConversationDatabaseManager::PlainCompletion(const char* text,
                                             Callback callback) {
  return [text, callback = std::move(callback)](RouterResult& result) {
    const bool ok = result.rsp && result.rsp->GetCode() == kConversationDBOk;
    KLOG(6) << text << (ok ? "success!" : "failed!");
    Variant none;
    callback(ok, none);
  };
}

void ConversationDatabaseManager::InsertOrReplaceConversationInfo(
    const std::string& project_id,
    const Variant& conversation_list,
    Callback callback) {
  routes_.AssertOnMainLooper("InsertOrReplaceConversationInfo");
  if (!Prepare(callback))
    return;
  const auto& items = ArrayOf(conversation_list);
  KLOG(6) << "[ConversationDB] InsertOrReplaceConversationInfo size:"
          << items.size();
  ConversationColumnInfoList list;
  for (const Variant& e : items) {
    ConversationColumnInfo row;
    row.project_id = project_id;
    row.id = e.GetString("id");
    row.title = e.GetString("title");
    row.model_id = e.GetString("model_id");
    row.model_version = e.GetString("model_version");
    row.agent_id = e.GetString("agent_id");
    row.agent_name = e.GetString("agent_name");
    row.chat_type = static_cast<uint64_t>(e.GetInteger("chat_type"));
    row.first_replied_at =
        static_cast<uint64_t>(e.GetInteger("first_replied_at"));
    row.last_replied_at =
        static_cast<uint64_t>(e.GetInteger("last_replied_at"));
    row.deleted_at = static_cast<uint64_t>(e.GetInteger("deleted_at"));
    row.data_time_tag = e.GetString("data_time_tag");
    row.top_time = static_cast<uint64_t>(e.GetInteger("top_time"));
    row.chat_model_id = e.GetString("chat_model_id");
    row.chat_model_ext_info = e.GetString("chat_model_ext_info");
    row.last_reply_content = e.GetString("description");
    row.conversation_type =
        static_cast<uint64_t>(e.GetInteger("conversation_type"));
    list.column_info_list.push_back(std::move(row));
  }
  SendRows(std::move(list), std::move(callback));
}

void ConversationDatabaseManager::SendRows(ConversationColumnInfoList list,
                                           Callback callback) {
  // Rows a write failed to store go with this one; the caller's own row of
  // a conversation is the newer one.
  if (!pending_rows_.empty() && routes_.File() == pending_file_) {
    std::vector<std::string> ids;
    for (const ConversationColumnInfo& row : list.column_info_list)
      ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    for (const auto& [id, pending] : pending_rows_) {
      if (!std::binary_search(ids.begin(), ids.end(), id))
        list.column_info_list.push_back(pending.row);
    }
  }
  const uint64_t write = ++writes_;
  std::vector<ConversationColumnInfo> sent = list.column_info_list;
  RunDataRouterRequest(
      kRouteConversationInsert, list,
      [write, sent = std::move(sent),
       callback = std::move(callback)](RouterResult& result) {
        const bool ok =
            result.rsp && result.rsp->GetCode() == kConversationDBOk;
        KLOG(6) << "[ConversationDB] InsertOrReplaceConversationInfo "
                << (ok ? "success!" : "failed!");
        // Only a refused write carries what the file still holds.
        const std::shared_ptr<void> data =
            !ok && result.rsp &&
                    result.rsp->GetCode() == kConversationDBInsertFailed
                ? result.GetData()
                : nullptr;
        if (result.manager)
          result.manager->OnRowsAnswered(
              sent, write, ok,
              static_cast<const StoredConversationRows*>(data.get()));
        Variant none;
        if (callback)
          callback(ok, none);
      });
}

void ConversationDatabaseManager::OnRowsAnswered(
    const std::vector<ConversationColumnInfo>& sent,
    uint64_t write,
    bool ok,
    const StoredConversationRows* stored) {
  // A page of the server's list is written whole: one refused write leaves
  // every conversation of the page unwritten, most of them saved before.
  std::map<std::string, const ConversationColumnInfo*> held;
  if (stored) {
    for (const ConversationColumnInfo& row : stored->rows)
      held[row.id] = &row;
  }
  for (const ConversationColumnInfo& row : sent) {
    auto it = pending_rows_.find(row.id);
    auto found = held.find(row.id);
    const ConversationColumnInfo* before =
        found == held.end() ? nullptr : found->second;
    // The file holds this row as sent: nothing of it waits.
    if (ok || (before && *before == row)) {
      if (it != pending_rows_.end() && it->second.write <= write)
        pending_rows_.erase(it);
      continue;
    }
    const bool refreshed_only = before && DiffersOnlyInRefreshed(row, *before);
    if (it != pending_rows_.end()) {
      if (it->second.write < write)
        it->second = {row, write, refreshed_only};
    } else if (pending_rows_.size() < kMaxUnsaved) {
      pending_rows_[row.id] = {row, write, refreshed_only};
    } else {
      KLOG(3) << "[ConversationDB] unsaved rows full, dropped one of "
              << sent.size();
    }
  }
  AfterWrite(ok);
}

void ConversationDatabaseManager::SendTitles(ConversationColumnInfoList list,
                                             Callback callback) {
  if (!pending_titles_.empty() && routes_.File() == pending_file_) {
    std::vector<std::string> ids;
    for (const ConversationColumnInfo& row : list.column_info_list)
      ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    for (const auto& [id, pending] : pending_titles_) {
      if (std::binary_search(ids.begin(), ids.end(), id))
        continue;
      ConversationColumnInfo row;
      row.id = id;
      row.title = pending.title;
      list.column_info_list.push_back(std::move(row));
    }
  }
  // A rename of a row that waits for its retry goes into that row too, so
  // that the retry does not bring the old title back.
  for (const ConversationColumnInfo& row : list.column_info_list) {
    auto it = pending_rows_.find(row.id);
    if (it != pending_rows_.end())
      it->second.row.title = row.title;
  }
  const uint64_t write = ++writes_;
  std::vector<ConversationColumnInfo> sent = list.column_info_list;
  RunDataRouterRequest(
      kRouteConversationUpdateName, list,
      [write, sent = std::move(sent),
       callback = std::move(callback)](RouterResult& result) {
        const bool ok =
            result.rsp && result.rsp->GetCode() == kConversationDBOk;
        KLOG(6) << "[ConversationDB] UpdateConversationInfo CallBack "
                << (ok ? "success!" : "failed!");
        if (result.manager)
          result.manager->OnTitlesAnswered(sent, write, ok);
        Variant none;
        if (callback)
          callback(ok, none);
      });
}

void ConversationDatabaseManager::OnTitlesAnswered(
    const std::vector<ConversationColumnInfo>& sent,
    uint64_t write,
    bool ok) {
  for (const ConversationColumnInfo& row : sent) {
    auto it = pending_titles_.find(row.id);
    if (ok) {
      if (it != pending_titles_.end() && it->second.write <= write)
        pending_titles_.erase(it);
      continue;
    }
    if (it != pending_titles_.end()) {
      if (it->second.write < write)
        it->second = {row.title, write};
    } else if (pending_titles_.size() < kMaxUnsaved) {
      pending_titles_[row.id] = {row.title, write};
    } else {
      KLOG(3) << "[ConversationDB] unsaved titles full, dropped one of "
              << sent.size();
    }
  }
  AfterWrite(ok);
}

void ConversationDatabaseManager::AfterWrite(bool ok) {
  if (pending_rows_.empty() && pending_titles_.empty()) {
    retry_ms_ = kFirstRetryMs;
    disk_full_ = false;
    if (retry_timer_)
      retry_timer_->Stop();
    TellUnsaved();
    return;
  }
  if (!ok) {
    pending_file_ = routes_.File().value_or("");
    std::error_code ec;
    const auto space = std::filesystem::space(
        std::filesystem::path(pending_file_).parent_path(), ec);
    disk_full_ = !ec && space.available < kFullDiskRoomBytes;
    KLOG(3) << "[ConversationDB] not saved yet: " << pending_rows_.size()
            << " rows, " << pending_titles_.size()
            << " titles; disk full: " << (disk_full_ ? 1 : 0) << "; again in "
            << retry_ms_ << " ms";
  }
  if (!retry_timer_) {
    std::weak_ptr<ConversationDatabaseManager> weak = weak_from_this();
    retry_timer_ = base::threading::CreateTimer(
        [weak] {
          if (auto self = weak.lock())
            self->Retry();
        },
        FROM_HERE);
  }
  // One retry at a time; each one that finds the write refused again waits
  // twice as long as the one before, and a write in between moves neither.
  if (!retry_timer_->IsRunning()) {
    retry_timer_->Start(retry_ms_, /*repeat=*/false);
    retry_ms_ = std::min(retry_ms_ * 2, kLongestRetryMs);
  }
  TellUnsaved();
}

void ConversationDatabaseManager::Retry() {
  routes_.AssertOnMainLooper("Retry");
  if (routes_.File() != pending_file_) {
    // Another user signed in: the rows were not theirs to store.
    DropPending();
    return;
  }
  if (routes_.clearing())
    return;
  routes_.Check();
  if (!routes_.is_open()) {
    AfterWrite(false);
    return;
  }
  if (!pending_rows_.empty())
    SendRows(ConversationColumnInfoList(), nullptr);
  if (!pending_titles_.empty())
    SendTitles(ConversationColumnInfoList(), nullptr);
}

void ConversationDatabaseManager::Forget(const std::vector<std::string>& ids) {
  const size_t before = pending_rows_.size() + pending_titles_.size();
  for (const std::string& id : ids) {
    pending_rows_.erase(id);
    pending_titles_.erase(id);
  }
  if (pending_rows_.size() + pending_titles_.size() != before)
    AfterWrite(true);
}

void ConversationDatabaseManager::DropPending() {
  if (pending_rows_.empty() && pending_titles_.empty())
    return;
  KLOG(6) << "[ConversationDB] unsaved rows dropped: " << pending_rows_.size()
          << ", titles: " << pending_titles_.size();
  pending_rows_.clear();
  pending_titles_.clear();
  AfterWrite(true);
}

void ConversationDatabaseManager::SetUnsavedListener(
    std::function<void(const UnsavedConversations&)> listener) {
  routes_.AssertOnMainLooper("SetUnsavedListener");
  unsaved_listener_ = std::move(listener);
  told_.clear();
  told_full_ = false;
  TellUnsaved();
}

void ConversationDatabaseManager::TellUnsaved() {
  UnsavedConversations unsaved;
  unsaved.disk_full = disk_full_;
  // Newest reply first: a conversation just begun is the one the user
  // looks for. One the file holds, if with an older reply, is not named.
  std::vector<const ConversationColumnInfo*> rows;
  for (const auto& [id, pending] : pending_rows_) {
    if (!pending.refreshed_only)
      rows.push_back(&pending.row);
  }
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const ConversationColumnInfo* a, const ConversationColumnInfo* b) {
        return a->last_replied_at > b->last_replied_at;
      });
  for (const ConversationColumnInfo* row : rows)
    unsaved.conversations.push_back({row->id, row->title});
  for (const auto& [id, pending] : pending_titles_) {
    auto row = pending_rows_.find(id);
    if (row == pending_rows_.end() || row->second.refreshed_only)
      unsaved.conversations.push_back({id, pending.title});
  }
  // A rename changes what the user is told as much as a new conversation.
  std::vector<std::string> told;
  for (const UnsavedConversations::Conversation& c : unsaved.conversations)
    told.push_back(c.id + '\n' + c.title);
  if (told == told_ && disk_full_ == told_full_)
    return;
  told_ = std::move(told);
  told_full_ = disk_full_;
  if (unsaved_listener_)
    unsaved_listener_(unsaved);
}

void ConversationDatabaseManager::DeleteConversationById(
    const std::vector<std::string>& ids,
    Callback callback) {
  routes_.AssertOnMainLooper("DeleteConversationById");
  if (routes_.clearing()) {
    Variant none;
    callback(false, none);
    return;
  }
  if (ids.empty()) {
    Variant none;
    callback(true, none);
    return;
  }
  if (!Prepare(callback))
    return;
  KLOG(6) << "[ConversationDB] DeleteConversationById size:" << ids.size();
  // A deleted conversation's row waiting for its retry must not come back.
  Forget(ids);
  ConversationColumnInfoList list;
  for (const std::string& id : ids) {
    ConversationColumnInfo row;
    row.id = id;
    list.column_info_list.push_back(std::move(row));
  }
  RunDataRouterRequest(
      kRouteConversationDeleteById, list,
      PlainCompletion("[ConversationDB] DeleteConversationById CallBack ",
                      std::move(callback)));
}

void ConversationDatabaseManager::DeleteConversationByProjectId(
    const std::vector<std::string>& project_ids,
    Callback callback) {
  routes_.AssertOnMainLooper("DeleteConversationByProjectId");
  if (!Prepare(callback))
    return;
  KLOG(6) << "[ConversationDB] DeleteConversationByProjectId size:"
          << project_ids.size();
  std::vector<std::string> gone;
  for (const auto& [id, pending] : pending_rows_) {
    if (std::find(project_ids.begin(), project_ids.end(),
                  pending.row.project_id) != project_ids.end())
      gone.push_back(id);
  }
  Forget(gone);
  ConversationColumnInfoList list;
  for (const std::string& id : project_ids) {
    ConversationColumnInfo row;
    row.project_id = id;
    list.column_info_list.push_back(std::move(row));
  }
  RunDataRouterRequest(
      kRouteConversationDeleteByProjectId, list,
      PlainCompletion(
          "[ConversationDB] DeleteConversationByProjectId CallBack ",
          std::move(callback)));
}

void ConversationDatabaseManager::DeleteExcessHistoryConversation(
    const DeleteExcessHistoryConversationReq& request,
    Callback callback) {
  routes_.AssertOnMainLooper("DeleteExcessHistoryConversation");
  if (!Prepare(callback))
    return;
  RunDataRouterRequest(
      kRouteConversationDeleteExcess, request,
      PlainCompletion(
          "[ConversationDB] DeleteExcessHistoryConversation CallBack ",
          std::move(callback)));
}

void ConversationDatabaseManager::UpdateConversationInfo(
    const Variant& conversation_list,
    Callback callback) {
  routes_.AssertOnMainLooper("UpdateConversationInfo");
  if (!Prepare(callback))
    return;
  const auto& items = ArrayOf(conversation_list);
  KLOG(6) << "[ConversationDB] UpdateConversationInfo size:" << items.size();
  ConversationColumnInfoList list;
  for (const Variant& e : items) {
    ConversationColumnInfo row;
    row.id = e.GetString("id");
    row.title = e.GetString("title");
    list.column_info_list.push_back(std::move(row));
  }
  SendTitles(std::move(list), std::move(callback));
}

void ConversationDatabaseManager::QueryConversationInfoList(
    const ConversationReqInfo& request,
    Callback callback) {
  routes_.AssertOnMainLooper("QueryConversationInfoList");
  if (!Prepare(callback))
    return;
  RunDataRouterRequest(
      kRouteConversationQueryList, request,
      [callback = std::move(callback)](RouterResult& result) {
        auto resp =
            std::static_pointer_cast<QueryConversationResp>(result.GetData());
        if (!resp) {
          KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack "
                     "rsp_info empty";
          Variant none;
          callback(false, none);
          return;
        }
        const auto& rows = ArrayOf(resp->value["data"]);
        if (rows.empty()) {
          KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack size:"
                  << 0;
        } else {
          const Variant& b = rows.front();
          const Variant& e = rows.back();
          KLOG(6)
              << "[ConversationDB] QueryConversationInfoList CallBack size: "
              << rows.size() << " conversation_list begin: project_id = "
              << b.GetString("project_id") << " id = " << b.GetString("id")
              << " top_time = " << b.GetUint64("top_time")
              << " last_replied_at = " << b.GetUint64("last_replied_at")
              << " conversation_list end: project_id = "
              << e.GetString("project_id") << " id = " << e.GetString("id")
              << " top_time = " << e.GetUint64("top_time")
              << " last_replied_at = " << e.GetUint64("last_replied_at");
        }
        KLOG(6)
            << "[ConversationDB] QueryConversationInfoList CallBack success:"
            << (resp->success ? 1 : 0);
        callback(resp->success, resp->value);
      });
}

void ConversationDatabaseManager::QueryConversationByTimeInterval(
    const QueryConversationTimeIntervalReqInfo& request,
    Callback callback) {
  routes_.AssertOnMainLooper("QueryConversationByTimeInterval");
  if (!Prepare(callback))
    return;
  RunDataRouterRequest(
      kRouteConversationQueryByTimeInterval, request,
      [callback = std::move(callback)](RouterResult& result) {
        auto resp =
            std::static_pointer_cast<QueryConversationResp>(result.GetData());
        if (!resp) {
          Variant none;
          callback(false, none);
          return;
        }
        callback(resp->success, resp->value);
      });
}

void ConversationDatabaseManager::ClearDatabase(
    const std::function<void(bool)>& callback) {
  DropPending();
  routes_.Clear(kRouteConversationDeleteDatabase,
                MakePayload(ConversationReqInfo()), weak_from_this(), callback);
}

void ClearProjectConversationListDBCache(CleanTaskDone done) {
  KLOG(6) << "clear project conversation db cache";
  ConversationDatabaseManager::GetInstance()->ClearDatabase(done);
}

namespace {
const bool kCleanTaskAdded = [] {
  AddCleanCacheTask(CleanCacheTaskType::kProjectConversationListDBCache,
                    &ClearProjectConversationListDBCache);
  return true;
}();
}  // namespace

}  // namespace kevda
