/*
 * Turns calls made on the main looper into requests to a data router on the worker looper, and
 * passes the answers to the caller's callback. An operation first goes through Prepare, which
 * refuses it during a clear and opens the router when needed; then it copies its arguments into a
 * record and sends that with RunDataRouterRequest. ClearDatabase raises is_clearing_ until the
 * router is closed, so that nothing reopens the database meanwhile. The manager is held by a
 * shared_ptr in g_cell, which lets pending answers refer to it weakly.
 */
#include "kevda/services/biz/project/conversation_database/conversation_database_manager.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "base/async/file_ops.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/data_dirs.h"
#include "kevda/services/biz/project/conversation_database/conversation_db_router_handler_factory.h"
#include "kevda/utils/database/database_error_report.h"
#include "kevda/utils/database/database_files.h"
#include "kevda/utils/report_util.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

// The instance field points to a heap-allocated shared_ptr, not to the manager itself, and is read
// and written only while flag is 1.
base::ScopeSingletonContext g_cell;

// A spin lock: exchange returns the old value, so only the thread that turned 0 into 1 leaves the
// loop. The acquire order pairs with the release store in ReleaseCellFlag and makes the last
// holder's write to instance visible. It is not reentrant: a thread that takes it twice spins
// forever.
void AcquireCell() {
  while (g_cell.flag.exchange(1, std::memory_order_acquire) != 0)
    std::this_thread::yield();
}

void ReleaseCellFlag() {
  g_cell.flag.store(0, std::memory_order_release);
}

// The pointer is cleared under the flag, but the holder is deleted after the flag is released, so
// the manager's destructor never runs with the cell locked. A later GetInstance finds null and
// builds a new manager.
void ReleaseInstance(void* cell) {
  auto* context = static_cast<base::ScopeSingletonContext*>(cell);
  AcquireCell();
  auto* holder = static_cast<std::shared_ptr<ConversationDatabaseManager>*>(
      context->instance);
  context->instance = nullptr;
  ReleaseCellFlag();
  delete holder;
}

// The directory is asked for on each call and not cached here. Without one the result is nullopt,
// which callers must tell apart from a path whose file does not exist.
std::optional<std::string> DatabaseFile() {
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir)
    return std::nullopt;
  return ConversationDBHelper::FilePath(*dir);
}

// The payload owns a heap copy, because the record is a local or a caller's reference that may be
// gone when the worker looper reads it. Type T is lost in the void pointer, so the deleter has to
// cast back to exactly that type.
template <typename T>
DataRouter::ReqPacket::Payload MakePayload(const T& value) {
  return DataRouter::ReqPacket::Payload(
      new T(value), [](void* p) { delete static_cast<T*>(p); });
}

// The list is deleted through its interface, as the handlers see it.
template <>
DataRouter::ReqPacket::Payload MakePayload(
    const ConversationColumnInfoList& value) {
  // The conversion to the interface has to happen before the pointer becomes void*. Casting back
  // from void* is valid only for the same pointer type that went in, and the two addresses may
  // differ. Deleting this way needs a virtual destructor in IConversationResult.
  IConversationResult* list = new ConversationColumnInfoList(value);
  return DataRouter::ReqPacket::Payload(static_cast<void*>(list), [](void* p) {
    delete static_cast<IConversationResult*>(p);
  });
}

// A value that is not an array counts as an empty list. The result is a reference into v, so v
// must outlive its use.
const base::variant::VariantArray& ArrayOf(const Variant& v) {
  // Static because a reference to it is returned, and never deleted, so it stays usable during
  // static destruction at exit.
  static const base::variant::VariantArray* const kEmpty =
      new base::variant::VariantArray();
  return v.IsArray() ? v.AsArray() : *kEmpty;
}

}  // namespace

// The raw pointer does not keep the manager alive; it is valid until ReleaseInstance runs.
// Creation through make_shared is what makes weak_from_this work in the request methods.
ConversationDatabaseManager* ConversationDatabaseManager::GetInstance() {
  AcquireCell();
  if (!g_cell.instance) {
    g_cell.instance = new std::shared_ptr<ConversationDatabaseManager>(
        std::make_shared<ConversationDatabaseManager>());
    // Registered once for each manager created. The flag is still held here, so the release
    // function must not be run from inside this call, or it would spin on the cell.
    base::RegisterScopeSingleton(static_cast<void*>(&g_cell), &ReleaseInstance);
  }
  auto* holder = static_cast<std::shared_ptr<ConversationDatabaseManager>*>(
      g_cell.instance);
  ConversationDatabaseManager* instance = holder->get();
  ReleaseCellFlag();
  return instance;
}

ConversationDatabaseManager::ConversationDatabaseManager() = default;

// Closes the router directly, because UnInitDatabaseManager would also check for the main looper,
// and the release may come from another thread.
ConversationDatabaseManager::~ConversationDatabaseManager() {
  if (data_router_) {
    data_router_.reset();
    KLOG(6) << "[ConversationDB] UnInitDatabaseManager";
  }
}

// The methods here use data_router_ and is_clearing_ without a lock and rely on staying on one
// looper. Before a main looper exists the check passes. Where assert is compiled out, a wrong call
// is logged and then goes on.
void ConversationDatabaseManager::AssertOnMainLooper(const char* what) const {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    KLOG(1) << "[ConversationDB] " << what << " called off kevda's main looper";
    assert(false && "history database used off the main looper");
  }
}

// CheckConversationRouter calls this only with a null router, so an early return leaves it null
// and Prepare then refuses the operation. A direct call with a router open replaces that router.
void ConversationDatabaseManager::InitDatabaseManager() {
  AssertOnMainLooper("InitDatabaseManager");
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir) {
    KLOG(3) << "[ConversationDB] InitDatabaseManager path null";
    return;
  }
  if (dir->empty()) {
    KLOG(3) << "[ConversationDB] InitDatabaseManager path empty";
    return;
  }
  data_router_ = base::datarouter::CreateDataRouter(
      base::threading::LooperThread::WorkerLooper(), FROM_HERE);
  if (!data_router_) {
    KLOG(3) << "[ConversationDB] InitDatabaseManager no worker looper";
    return;
  }
  // The service is registered before Start, so the router has its handlers when it begins. The
  // factory keeps this directory for its whole life, which ties the router to it.
  data_router_->RegisterService(database::CreateDataRouteService(
      std::make_unique<ConversationPushDBDataRouteHandlerFactory>(*dir)));
  data_router_->Start(FROM_HERE);
  KLOG(6) << "[ConversationDB] InitDatabaseManager db dir:" << *dir;
}

// Does nothing without a router, so it can be called repeatedly; the file branch of ClearDatabase
// depends on that.
void ConversationDatabaseManager::UnInitDatabaseManager() {
  AssertOnMainLooper("UnInitDatabaseManager");
  if (!data_router_)
    return;
  data_router_.reset();
  KLOG(6) << "[ConversationDB] UnInitDatabaseManager";
}

// If the file has vanished under an open router, the router is closed and a new one is made, whose
// factory opens the database afresh. With no user directory the file test is skipped and an
// existing router stays.
void ConversationDatabaseManager::CheckConversationRouter() {
  std::optional<std::string> file = DatabaseFile();
  if (file && !util::file::IsFileExist(*file)) {
    KLOG(6) << "[ConversationDB] CheckConversationRouter database by "
               "!IsFileExist";
    UnInitDatabaseManager();
  }
  if (!data_router_)
    InitDatabaseManager();
}

// When this returns false the callback has already run, with false and an empty value, before the
// operation returns to its caller. The operation must then just return, or the callback would be
// called twice.
bool ConversationDatabaseManager::Prepare(const Callback& callback) {
  // Tested before the router check, because CheckConversationRouter could otherwise reopen the
  // database while its file is being deleted.
  if (is_clearing_) {
    Variant none;
    callback(false, none);
    return false;
  }
  CheckConversationRouter();
  if (!data_router_) {
    // Nobody signed in: there is no router to send through.
    Variant none;
    callback(false, none);
    return false;
  }
  return true;
}

// Needs a router, so Prepare has to succeed first. The completion gets a RouterResult with a
// strong reference to the manager, which keeps it alive while the completion runs. A null cmd is
// sent as an empty route.
template <typename T>
void ConversationDatabaseManager::RunDataRouterRequest(
    const char* cmd,
    const T& record,
    const std::function<void(RouterResult&)>& completion) {
  KLOG(6) << "[ConversationDB] RunDataRouterRequest cmd:"
          << (cmd ? cmd : "nullptr");
  const std::string route = cmd ? cmd : "";
  std::shared_ptr<DataRouter::Request> request =
      base::datarouter::CreateDataRouterRequest(data_router_, route,
                                                MakePayload(record));
  // The answer may come after the manager is gone. In that case the completion is skipped, and
  // with it the caller's callback.
  std::weak_ptr<ConversationDatabaseManager> weak = weak_from_this();
  // The callback captures its own request to keep it alive until the answer arrives; mutable
  // allows the reset at the end.
  request->Send(
      [route, completion, weak, request](
          DataRouter::Request*,
          std::shared_ptr<DataRouter::RspPacket> rsp) mutable {
        if (std::shared_ptr<ConversationDatabaseManager> self = weak.lock()) {
          // An absent response packet is given -1000, which lies outside the answer codes 0 to 8.
          // The code is read here because rsp is moved into the result below.
          const int32_t code = rsp ? rsp->GetCode() : -1000;
          KLOG(6) << "[ConversationDB] RunDataRouterRequest error code:"
                  << code;
          kevda::utils::ReportQualityEvent(
              "conversation_database_error",
              {{"MV501", route}, {"MV502", std::to_string(code)}});
          RouterResult result{self, std::move(rsp)};
          completion(result);
        }
        // Runs whether or not the manager still exists, so the reference that the callback holds
        // to its own request is dropped in both cases.
        request.reset();
      },
      FROM_HERE);
}

// Used by the operations that return only an outcome, so the callback gets an empty value. The
// lambda stores the text pointer, not a copy, so the text must be a literal or live as long. A
// missing response counts as failure.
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

// Each row takes its project_id from the argument, not from the element, so one call stores
// conversations of one project. An empty list, or a value that is not an array, still sends a
// request with no rows.
void ConversationDatabaseManager::InsertOrReplaceConversationInfo(
    const std::string& project_id,
    const Variant& conversation_list,
    Callback callback) {
  AssertOnMainLooper("InsertOrReplaceConversationInfo");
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
    // The cast to unsigned would wrap a negative number: -1 becomes 18446744073709551615. The same
    // holds for the times below.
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
    // The one field whose key differs from its name: the text comes from "description".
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
  AssertOnMainLooper("DeleteConversationById");
  // Tested before the empty list, so that an empty delete during a clear answers false. At other
  // times it answers true without opening a router, even when nobody is signed in.
  if (is_clearing_) {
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

// Only project_id is set in the rows, as the route deletes by project. Unlike
// DeleteConversationById, an empty list gets no early answer and goes to the router.
void ConversationDatabaseManager::DeleteConversationByProjectId(
    const std::vector<std::string>& project_ids,
    Callback callback) {
  AssertOnMainLooper("DeleteConversationByProjectId");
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
  AssertOnMainLooper("DeleteExcessHistoryConversation");
  if (!Prepare(callback))
    return;
  RunDataRouterRequest(
      kRouteConversationDeleteExcess, request,
      PlainCompletion(
          "[ConversationDB] DeleteExcessHistoryConversation CallBack ",
          std::move(callback)));
}

// Only id and title are copied, so other keys in an element have no effect on the request.
void ConversationDatabaseManager::UpdateConversationInfo(
    const Variant& conversation_list,
    Callback callback) {
  AssertOnMainLooper("UpdateConversationInfo");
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
  AssertOnMainLooper("QueryConversationInfoList");
  if (!Prepare(callback))
    return;
  RunDataRouterRequest(
      kRouteConversationQueryList, request,
      [callback = std::move(callback)](RouterResult& result) {
        // The cast is unchecked: the handler of this route must answer with a
        // QueryConversationResp, and a new answer type has to be changed here as well.
        auto resp =
            std::static_pointer_cast<QueryConversationResp>(result.GetData());
        if (!resp) {
          KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack "
                     "rsp_info empty";
          Variant none;
          callback(false, none);
          return;
        }
        // The rows are looked up just for the log; the callback gets the whole value, with the
        // list under "data".
        const auto& rows = ArrayOf(resp->value["data"]);
        if (rows.empty()) {
          KLOG(6) << "[ConversationDB] QueryConversationInfoList CallBack size:"
                  << 0;
        } else {
          // Both ends exist because the list is not empty here; with one row they are the same
          // element.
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
  AssertOnMainLooper("QueryConversationByTimeInterval");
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

// Takes one of three ways: an open router deletes the database over its own route, a file without
// a router is removed from disk, and with neither there is nothing to do and the answer is true.
void ConversationDatabaseManager::ClearDatabase(
    const std::function<void(bool)>& callback) {
  AssertOnMainLooper("ClearDatabase");
  KLOG(6) << "[ConversationDB] ClearDatabase";
  std::weak_ptr<ConversationDatabaseManager> weak = weak_from_this();
  if (data_router_) {
    is_clearing_ = true;
    // The caller hears the real outcome, once the router is closed and
    // later operations may run again.
    RunDataRouterRequest(
        kRouteConversationDeleteDatabase, ConversationReqInfo(),
        [callback](RouterResult& result) {
          const bool ok =
              result.rsp && result.rsp->GetCode() == kConversationDBOk;
          KLOG(6) << "[ConversationDB] ClearDatabase CallBack";
          // The order matters: the router is closed, then the flag is lowered, then the caller is
          // told. An operation started from the callback thus passes Prepare and gets a new
          // router.
          result.manager->UnInitDatabaseManager();
          result.manager->is_clearing_ = false;
          if (callback)
            callback(ok);
        });
    return;
  }
  std::optional<std::string> file = DatabaseFile();
  // No user directory also ends up here as "does not exist", so clearing while nobody is signed in
  // reports success.
  const bool exists = file && util::file::IsFileExist(*file);
  if (!exists) {
    if (file) {
      KLOG(6) << "[ConversationDB] ClearDatabase dir_path empty:"
              << (file->empty() ? 1 : 0) << " file exist:" << 0
              << " file path:" << *file;
    }
    if (callback)
      callback(true);  // nothing stored
    return;
  }
  KLOG(6) << "[ConversationDB] ClearDatabase remove db file" << *file;
  // Raised before the removal starts, so that Prepare refuses operations until the files are dealt
  // with.
  is_clearing_ = true;
  // Here the caller is told even when the manager is gone; only resetting its state needs the
  // locked pointer.
  database::RemoveDatabaseFiles(task_scope_, *file, [weak, callback](bool ok) {
    KLOG(6) << "[ConversationDB] ClearDatabase CallBack remove file";
    if (auto self = weak.lock()) {
      self->UnInitDatabaseManager();
      self->is_clearing_ = false;
    }
    if (callback)
      callback(ok);
  });
}

// With nothing stored, the outcome is logged before this function returns; otherwise it is logged
// when the deletion answers.
void ClearProjectConversationListDBCache() {
  KLOG(6) << "clear project conversation db cache";
  // Handed to the cache service's FinishCleanTask (type 2) once that service
  // exists; until then the outcome is logged.
  ConversationDatabaseManager::GetInstance()->ClearDatabase([](bool ok) {
    KLOG(6) << "finish clean task, id:" << 2 << ", result:" << (ok ? 1 : 0);
  });
}

}  // namespace kevda
