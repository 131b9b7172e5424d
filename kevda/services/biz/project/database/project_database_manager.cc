/*
 * Passes project reads and writes from the main looper to a data router on the worker looper and
 * returns the outcome through callbacks. The four write operations share Write, which copies the
 * fields chosen by a Fill value; the query has its own completion, since it returns rows. Both
 * ways go through Prepare, which opens the router on demand and refuses work while ClearDatabase
 * has is_clearing_ raised. Answers hold the manager weakly, so one that arrives after its release
 * is dropped.
 */
#include "kevda/services/biz/project/database/project_database_manager.h"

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
#include "kevda/services/biz/project/database/project_db_router_handler_factory.h"
#include "kevda/utils/database/database_error_report.h"
#include "kevda/utils/database/database_files.h"
#include "kevda/utils/report_util.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

// Local to this file through the unnamed namespace, so this manager is created and released
// independently of other singletons that use the same names.
base::ScopeSingletonContext g_cell;

// Waits by yielding until it is the thread that changes the flag from 0 to 1. Code that holds the
// flag must not call GetInstance, which would wait for itself.
void AcquireCell() {
  while (g_cell.flag.exchange(1, std::memory_order_acquire) != 0)
    std::this_thread::yield();
}

void ReleaseCellFlag() {
  g_cell.flag.store(0, std::memory_order_release);
}

// Takes the holder out of the cell under the flag and destroys it afterwards, so other threads do
// not wait for the manager's destructor and see either the old instance or null.
void ReleaseInstance(void* cell) {
  auto* context = static_cast<base::ScopeSingletonContext*>(cell);
  AcquireCell();
  auto* holder =
      static_cast<std::shared_ptr<ProjectDatabaseManager>*>(context->instance);
  context->instance = nullptr;
  ReleaseCellFlag();
  delete holder;
}

std::optional<std::string> DatabaseFile() {
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir)
    return std::nullopt;
  return ProjectDBHelper::FilePath(*dir);
}

// Overloads, not a template, choose the deleter, so a new record type needs its own one. The list
// is stored as an IProjectResult pointer, since the void pointer must be cast back to the type it
// was made from.
DataRouter::ReqPacket::Payload MakePayload(const ProjectColumnSaveInfoList& v) {
  IProjectResult* list = new ProjectColumnSaveInfoList(v);
  return DataRouter::ReqPacket::Payload(static_cast<void*>(list), [](void* p) {
    delete static_cast<IProjectResult*>(p);
  });
}

DataRouter::ReqPacket::Payload MakePayload(const ProjectReqInfo& v) {
  return DataRouter::ReqPacket::Payload(new ProjectReqInfo(v), [](void* p) {
    delete static_cast<ProjectReqInfo*>(p);
  });
}

// Gives a query that fails or is refused the same kind of value as one that succeeds, so the
// caller can go through it without testing the type.
Variant EmptyArray() {
  return Variant(base::variant::kVariantTypeArray);
}

}  // namespace

// The flag covers both the test and the creation, so two first callers cannot build two managers.
// The caller gets a plain pointer that ends with ReleaseInstance and must not be deleted.
ProjectDatabaseManager* ProjectDatabaseManager::GetInstance() {
  AcquireCell();
  if (!g_cell.instance) {
    g_cell.instance = new std::shared_ptr<ProjectDatabaseManager>(
        std::make_shared<ProjectDatabaseManager>());
    base::RegisterScopeSingleton(static_cast<void*>(&g_cell), &ReleaseInstance);
  }
  auto* holder =
      static_cast<std::shared_ptr<ProjectDatabaseManager>*>(g_cell.instance);
  ProjectDatabaseManager* instance = holder->get();
  ReleaseCellFlag();
  return instance;
}

ProjectDatabaseManager::ProjectDatabaseManager() {
  KLOG(6) << "tag";
}

// Avoids UnInitDatabaseManager and its looper check, as the thread that releases the singleton is
// not fixed here.
ProjectDatabaseManager::~ProjectDatabaseManager() {
  if (data_router_) {
    data_router_.reset();
    KLOG(6) << "UnInit db";
  }
}

// Stands in for a lock: the router pointer and the clearing flag are plain state that belongs to
// the main looper. With asserts disabled, only the log line shows a wrong call.
void ProjectDatabaseManager::AssertOnMainLooper(const char* what) const {
  std::shared_ptr<base::threading::Looper> main =
      base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    KLOG(1) << what << " called off kevda's main looper";
    assert(false && "project database used off the main looper");
  }
}

void ProjectDatabaseManager::InitDatabaseManager() {
  AssertOnMainLooper("InitDatabaseManager");
  // An open router is kept, together with the directory it was made for; to change it,
  // UnInitDatabaseManager has to come first.
  if (data_router_) {
    KLOG(3) << "project_router exist";
    return;
  }
  std::optional<std::string> dir = GetCurrentUserDatabaseDirPath();
  if (!dir) {
    KLOG(3) << "path null";
    return;
  }
  if (dir->empty()) {
    KLOG(3) << "path empty";
    return;
  }
  data_router_ = base::datarouter::CreateDataRouter(
      base::threading::LooperThread::WorkerLooper(), FROM_HERE);
  if (!data_router_) {
    KLOG(3) << "no worker looper for the project database";
    return;
  }
  // Registration comes before Start, so no request can reach a started router that lacks its
  // service.
  data_router_->RegisterService(database::CreateDataRouteService(
      std::make_unique<ProjectPushDBDataRouteHandlerFactory>(*dir)));
  data_router_->Start(FROM_HERE);
  KLOG(6) << "init database manager db dir:" << *dir;
}

void ProjectDatabaseManager::UnInitDatabaseManager() {
  AssertOnMainLooper("UnInitDatabaseManager");
  if (!data_router_)
    return;
  data_router_.reset();
  KLOG(6) << "UnInit db";
}

// A missing file means that an open router works on a database that is no longer on disk, so it is
// replaced. If there was no router, the close does nothing and only the opening counts.
void ProjectDatabaseManager::CheckProjectRouter() {
  std::optional<std::string> file = DatabaseFile();
  if (file && !util::file::IsFileExist(*file)) {
    KLOG(6) << "uninit database by !IsFileExist";
    UnInitDatabaseManager();
  }
  if (!data_router_)
    InitDatabaseManager();
}

// On false the callback has been called already and the caller must return at once. The flag
// array_on_refusal selects the value passed with the refusal: an empty array for the query, an
// empty Variant for the writes.
bool ProjectDatabaseManager::Prepare(const Callback& callback,
                                     bool array_on_refusal) {
  auto refuse = [&] {
    Variant data = array_on_refusal ? EmptyArray() : Variant();
    callback(false, data);
    return false;
  };
  // Comes first because CheckProjectRouter opens a router when there is none, which must not
  // happen during a clear.
  if (is_clearing_)
    return refuse();
  CheckProjectRouter();
  // Nobody signed in: there is no router to send through.
  if (!data_router_)
    return refuse();
  return true;
}

// The payload is copied, so the caller's record may go away after this returns. data_router_ must
// be set, which Prepare or the caller's own test ensures.
template <typename T>
void ProjectDatabaseManager::RunDataRouterRequest(
    const char* route,
    const T& payload,
    const std::function<void(RouterResult&)>& completion) {
  KLOG(6) << "db route requesdt:" << (route ? route : "nullptr");
  const std::string name = route ? route : "";
  std::shared_ptr<DataRouter::Request> request =
      base::datarouter::CreateDataRouterRequest(data_router_, name,
                                                MakePayload(payload));
  std::weak_ptr<ProjectDatabaseManager> weak = weak_from_this();
  // The lambda owns a reference to the request so that it lives until the answer, and a weak one
  // to the manager so that a pending request does not prolong its life.
  request->Send(
      [name, completion, weak, request](
          DataRouter::Request*,
          std::shared_ptr<DataRouter::RspPacket> rsp) mutable {
        if (std::shared_ptr<ProjectDatabaseManager> self = weak.lock()) {
          const int32_t code = rsp ? rsp->GetCode() : -1000;
          KLOG(6) << "RunDataRouterRequest error code:" << code;
          kevda::utils::ReportQualityEvent(
              "project_database_error",
              {{"MV501", name}, {"MV502", std::to_string(code)}});
          // The strong reference moves the manager's end past the completion, which may use
          // result.manager. rsp is moved here, so its code has to be read above.
          RouterResult result{self, std::move(rsp)};
          completion(result);
        }
        // Ends the request's ownership of itself through its callback, also when the manager has
        // gone.
        request.reset();
      },
      FROM_HERE);
}

// The word is kept as a pointer until the answer arrives, so callers pass literals. Rows that are
// not an array are treated as none, and the request is still sent.
void ProjectDatabaseManager::Write(const char* route,
                                   const char* word,
                                   Fill fill,
                                   const Variant& rows,
                                   Callback callback) {
  if (!Prepare(callback, false))
    return;
  // A named local, because items may refer to it until the end of the method.
  const base::variant::VariantArray empty;
  const auto& items = rows.IsArray() ? rows.AsArray() : empty;
  KLOG(6) << "total count:" << items.size();
  ProjectColumnSaveInfoList list;
  for (const Variant& e : items) {
    ProjectColumnSaveInfo row;
    // The id is read for each Fill value, as it tells which project a row is about. kId adds
    // nothing to it, kName adds the name, kTopTime adds the top time, and kAll takes all the
    // fields.
    row.project_id = e.GetString("project_id");
    if (fill == Fill::kAll || fill == Fill::kName)
      row.name = e.GetString("name");
    if (fill == Fill::kAll) {
      row.create_time = static_cast<uint64_t>(e.GetInteger("create_time"));
      row.update_time = static_cast<uint64_t>(e.GetInteger("update_time"));
      row.type = e.GetUint32("type");
      row.top_time = static_cast<uint64_t>(e.GetInteger("top_time", 0));
    }
    // Separate from the kAll block so that a change of top time sends no name, type or other times
    // with it.
    if (fill == Fill::kTopTime)
      row.top_time = e.GetUint64("top_time", 0);
    list.column_info_list.push_back(std::move(row));
  }
  RunDataRouterRequest(
      route, list,
      [word, callback = std::move(callback)](RouterResult& result) {
        // The response may be null, so it is tested before its code; both a null response and a
        // non-zero code give false.
        const bool ok = result.rsp && result.rsp->GetCode() == kProjectDBOk;
        KLOG(6) << word << (ok ? "success!" : "failed!");
        Variant none;
        callback(ok, none);
      });
}

void ProjectDatabaseManager::InsertProjectInfo(const Variant& rows,
                                               Callback callback) {
  AssertOnMainLooper("InsertProjectInfo");
  Write(kRouteProjectInsert, "InsertOrUpdateProject ", Fill::kAll, rows,
        std::move(callback));
}

// Needs only project_id in the elements; other keys are not read.
void ProjectDatabaseManager::DeleteProjectInfo(const Variant& rows,
                                               Callback callback) {
  AssertOnMainLooper("DeleteProjectInfo");
  Write(kRouteProjectDelete, "DeleteProject ", Fill::kId, rows,
        std::move(callback));
}

void ProjectDatabaseManager::UpdateProjectName(const Variant& rows,
                                               Callback callback) {
  AssertOnMainLooper("UpdateProjectName");
  Write(kRouteProjectUpdateName, "UpdateProjectInfo ", Fill::kName, rows,
        std::move(callback));
}

void ProjectDatabaseManager::UpdateProjectTopTime(const Variant& rows,
                                                  Callback callback) {
  AssertOnMainLooper("UpdateProjectTopTime");
  Write(kRouteProjectUpdateTopTime, "UpdateProjectTopTime ", Fill::kTopTime,
        rows, std::move(callback));
}

void ProjectDatabaseManager::QueryProjectList(const ProjectReqInfo& request,
                                              Callback callback) {
  AssertOnMainLooper("QueryProjectList");
  // The second argument makes a refusal carry an empty array, matching the answer without data
  // below.
  if (!Prepare(callback, true))
    return;
  RunDataRouterRequest(
      kRouteProjectQueryList, request,
      [callback = std::move(callback)](RouterResult& result) {
        // Nothing checks the type here, so the handler of the query route must answer with a
        // QueryProjectResp.
        auto resp =
            std::static_pointer_cast<QueryProjectResp>(result.GetData());
        if (!resp) {
          KLOG(6) << "QueryProjectList rsp_info empty";
          Variant data = EmptyArray();
          callback(false, data);
          return;
        }
        // The value itself is the list, not an object with a "data" key, so the handler has to put
        // an array there even when no rows match.
        const auto& rows = resp->value.AsArray();
        if (rows.empty()) {
          KLOG(6) << "project_list size" << 0;
        } else {
          KLOG(6) << "project_list size" << rows.size()
                  << " first project_id = "
                  << rows.front().GetString("project_id")
                  << " last project_id = "
                  << rows.back().GetString("project_id");
        }
        KLOG(6) << "QueryProjectList success:" << (resp->success ? 1 : 0);
        callback(resp->success, resp->value);
      });
}

// An open router must do the deletion itself, as its handlers hold the database; the files are
// removed directly only when no router is open. A null callback is allowed.
void ProjectDatabaseManager::ClearDatabase(
    const std::function<void(bool)>& callback) {
  AssertOnMainLooper("ClearDatabase");
  KLOG(6) << "clear project database";
  std::weak_ptr<ProjectDatabaseManager> weak = weak_from_this();
  if (data_router_) {
    is_clearing_ = true;
    // The caller hears the real outcome once the router is closed.
    RunDataRouterRequest(
        kRouteProjectDeleteDatabase, ProjectReqInfo(),
        [callback](RouterResult& result) {
          const bool ok = result.rsp && result.rsp->GetCode() == kProjectDBOk;
          KLOG(6) << "ClearDatabase";
          // Closing the router and lowering the flag come before the callback, which may therefore
          // start a new operation at once.
          result.manager->UnInitDatabaseManager();
          result.manager->is_clearing_ = false;
          if (callback)
            callback(ok);
        });
    return;
  }
  std::optional<std::string> file = DatabaseFile();
  // False both for a missing file and for a missing user directory; in either case the clear
  // counts as done.
  const bool exists = file && util::file::IsFileExist(*file);
  if (!exists) {
    if (file) {
      KLOG(6) << "dir_path empty:" << (file->empty() ? 1 : 0)
              << " file exist:" << 0 << " file path:" << *file;
    }
    if (callback)
      callback(true);  // nothing stored
    return;
  }
  KLOG(6) << "remove db file" << *file;
  is_clearing_ = true;
  // The weak pointer guards only the manager's own state. The callback is outside that test and
  // hears the result in any case.
  database::RemoveDatabaseFiles(task_scope_, *file, [weak, callback](bool ok) {
    KLOG(6) << "remove file";
    if (auto self = weak.lock()) {
      self->UnInitDatabaseManager();
      self->is_clearing_ = false;
    }
    if (callback)
      callback(ok);
  });
}

// Starts the clear and returns; the result is logged from the callback, which runs at once if
// there is nothing to delete.
void ClearProjectListDBCache() {
  KLOG(6) << "clear project db cache";
  // Handed to the cache service's FinishCleanTask (type 1) once that service
  // exists; until then the outcome is logged.
  ProjectDatabaseManager::GetInstance()->ClearDatabase([](bool ok) {
    KLOG(6) << "finish clean task, id:" << 1 << ", result:" << (ok ? 1 : 0);
  });
}

}  // namespace kevda
