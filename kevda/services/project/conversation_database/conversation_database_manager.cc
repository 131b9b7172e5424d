#include "kevda/services/project/conversation_database/conversation_database_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/project/conversation_database/conversation_db_router_handler_factory.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

constexpr database::RoutedDatabaseTexts kTexts = {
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
          kTexts,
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
  RunDataRouterRequest(
      kRouteConversationInsert, list,
      PlainCompletion("[ConversationDB] InsertOrReplaceConversationInfo ",
                      std::move(callback)));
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
  RunDataRouterRequest(
      kRouteConversationUpdateName, list,
      PlainCompletion("[ConversationDB] UpdateConversationInfo CallBack ",
                      std::move(callback)));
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
