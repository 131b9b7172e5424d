/*
 * Offers the project list to the rest of the program as asynchronous calls, each answered through
 * a callback. Write requests and list queries first pass Prepare, which may refuse them on the
 * spot; then RunDataRouterRequest wraps the arguments in a payload and sends them through routes_,
 * which also handles opening, closing and clearing. The four write calls share Write and differ in
 * the route and in which fields they read from the caller's maps. Loading this code also registers
 * a clean-cache task that clears the database.
 */
#include "kevda/services/project/database/project_database_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/project/database/project_db_router_handler_factory.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

// Designated initialisers must follow the declaration order of the struct's members, or this does
// not compile.
constexpr database::RoutedDatabaseTexts kProjectTexts = {
    .already_open = "project_router exist",
    .no_worker = "no worker looper for the project database",
    .clear = "clear project database",
};

// The list is deleted through its interface, as the handlers see it.
DataRouter::ReqPacket::Payload MakePayload(const ProjectColumnSaveInfoList& v) {
  return database::OwnedPayload<ProjectColumnSaveInfoList, IProjectResult>(v);
}

DataRouter::ReqPacket::Payload MakePayload(const ProjectReqInfo& v) {
  return database::OwnedPayload(v);
}

Variant EmptyArray() {
  return Variant(base::variant::kVariantTypeArray);
}

}  // namespace

// The instance must be owned by a shared_ptr, because requests use weak_from_this() and
// shared_from_this().
ProjectDatabaseManager* ProjectDatabaseManager::GetInstance() {
  return database::SharedScopeSingleton<ProjectDatabaseManager>::Get();
}

ProjectDatabaseManager::ProjectDatabaseManager()
    : routes_(kProjectTexts,
              "project_database_error",
              &ProjectDBHelper::FilePath,
              &database::FactoryFor<ProjectPushDBDataRouteHandlerFactory>) {
  KLOG(6) << "tag";
}

// No request may be started from here: during destruction shared_from_this() has no owner left and
// throws.
ProjectDatabaseManager::~ProjectDatabaseManager() {
  routes_.Release();
}

void ProjectDatabaseManager::InitDatabaseManager() {
  routes_.Open();
}

void ProjectDatabaseManager::UnInitDatabaseManager() {
  routes_.Close();
}

// When this returns false the callback has already run, synchronously, so the caller must return
// without using it again. `array_on_refusal` gives list callers an empty array in place of an
// empty variant.
bool ProjectDatabaseManager::Prepare(const Callback& callback,
                                     bool array_on_refusal) {
  // Check is skipped while a clear is running. The state is read again afterwards, so that the
  // decision reflects what Check left behind.
  if (!routes_.clearing())
    routes_.Check();
  // Nobody signed in leaves no router to send through.
  if (routes_.clearing() || !routes_.is_open()) {
    Variant data = array_on_refusal ? EmptyArray() : Variant();
    callback(false, data);
    return false;
  }
  return true;
}

// T needs a MakePayload overload. The result holds a shared pointer to the manager, which keeps it
// alive until the completion has returned.
template <typename T>
void ProjectDatabaseManager::RunDataRouterRequest(
    const char* route,
    const T& payload,
    const std::function<void(RouterResult&)>& completion) {
  routes_.Send(route ? route : "", MakePayload(payload), weak_from_this(),
               [this, completion](database::RoutedDatabase::Response rsp) {
                 RouterResult result{shared_from_this(), std::move(rsp)};
                 completion(result);
               });
}

// `fill` selects the fields read from each map; project_id is always read and the rest keep their
// defaults. `word` is captured as a bare pointer and logged when the answer arrives, so it must be
// a string literal or live equally long.
void ProjectDatabaseManager::Write(const char* route,
                                   const char* word,
                                   Fill fill,
                                   const Variant& rows,
                                   Callback callback) {
  if (!Prepare(callback, false))
    return;
  // Input that is not an array counts as an empty list and is still sent, so the callback gets its
  // answer from the route. `empty` is a named object because `items` may refer to it throughout
  // the loop.
  const base::variant::VariantArray empty;
  const auto& items = rows.IsArray() ? rows.AsArray() : empty;
  KLOG(6) << "total count:" << items.size();
  ProjectColumnSaveInfoList list;
  for (const Variant& e : items) {
    ProjectColumnSaveInfo row;
    row.project_id = e.GetString("project_id");
    if (fill == Fill::kAll || fill == Fill::kName)
      row.name = e.GetString("name");
    if (fill == Fill::kAll) {
      row.create_time = static_cast<uint64_t>(e.GetInteger("create_time"));
      row.update_time = static_cast<uint64_t>(e.GetInteger("update_time"));
      row.type = e.GetUint32("type");
      row.top_time = static_cast<uint64_t>(e.GetInteger("top_time", 0));
    }
    if (fill == Fill::kTopTime)
      row.top_time = e.GetUint64("top_time", 0);
    list.column_info_list.push_back(std::move(row));
  }
  RunDataRouterRequest(
      route, list,
      [word, callback = std::move(callback)](RouterResult& result) {
        // A missing response and any code other than kProjectDBOk both reach the callback as
        // false.
        const bool ok = result.rsp && result.rsp->GetCode() == kProjectDBOk;
        KLOG(6) << word << (ok ? "success!" : "failed!");
        Variant none;
        callback(ok, none);
      });
}

void ProjectDatabaseManager::InsertProjectInfo(const Variant& rows,
                                               Callback callback) {
  routes_.AssertOnMainLooper("InsertProjectInfo");
  Write(kRouteProjectInsert, "InsertOrUpdateProject ", Fill::kAll, rows,
        std::move(callback));
}

void ProjectDatabaseManager::DeleteProjectInfo(const Variant& rows,
                                               Callback callback) {
  routes_.AssertOnMainLooper("DeleteProjectInfo");
  Write(kRouteProjectDelete, "DeleteProject ", Fill::kId, rows,
        std::move(callback));
}

// The rows sent carry just the id and the name; their times and type are defaults, so they are not
// complete rows to insert.
void ProjectDatabaseManager::UpdateProjectName(const Variant& rows,
                                               Callback callback) {
  routes_.AssertOnMainLooper("UpdateProjectName");
  Write(kRouteProjectUpdateName, "UpdateProjectInfo ", Fill::kName, rows,
        std::move(callback));
}

void ProjectDatabaseManager::UpdateProjectTopTime(const Variant& rows,
                                                  Callback callback) {
  routes_.AssertOnMainLooper("UpdateProjectTopTime");
  Write(kRouteProjectUpdateTopTime, "UpdateProjectTopTime ", Fill::kTopTime,
        rows, std::move(callback));
}

void ProjectDatabaseManager::QueryProjectList(const ProjectReqInfo& request,
                                              Callback callback) {
  routes_.AssertOnMainLooper("QueryProjectList");
  if (!Prepare(callback, true))
    return;
  RunDataRouterRequest(
      kRouteProjectQueryList, request,
      [callback = std::move(callback)](RouterResult& result) {
        // The cast is unchecked: the handler of this route must answer with a QueryProjectResp,
        // and a change of type there has to be made here too.
        auto resp =
            std::static_pointer_cast<QueryProjectResp>(result.GetData());
        if (!resp) {
          KLOG(6) << "QueryProjectList rsp_info empty";
          Variant data = EmptyArray();
          callback(false, data);
          return;
        }
        const auto& rows = resp->value.AsArray();
        // front() and back() in the other branch need at least one row.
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

// Does not pass through Prepare, so the callback is left entirely to routes_.Clear. Until
// clearing() turns false again, Prepare refuses other requests.
void ProjectDatabaseManager::ClearDatabase(
    const std::function<void(bool)>& callback) {
  routes_.Clear(kRouteProjectDeleteDatabase, MakePayload(ProjectReqInfo()),
                weak_from_this(), callback);
}

void ClearProjectListDBCache(CleanTaskDone done) {
  KLOG(6) << "clear project db cache";
  ProjectDatabaseManager::GetInstance()->ClearDatabase(done);
}

namespace {
// The value itself is not used: its initialiser registers the task while statics are being set up,
// so AddCleanCacheTask must already work at that point.
const bool kCleanTaskAdded = [] {
  AddCleanCacheTask(CleanCacheTaskType::kProjectListDBCache,
                    &ClearProjectListDBCache);
  return true;
}();
}  // namespace

}  // namespace kevda
