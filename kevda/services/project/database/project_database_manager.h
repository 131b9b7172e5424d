// The one door of the projects service to the project database: each call
// becomes one data-router request to the routes of
// project_db_router_handler_factory.h, answered through the caller's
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

#include "base/datarouter/data_router.h"
#include "base/variant/variant.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/project/database/project_database_records.h"
#include "kevda/util/database/routed_database.h"

namespace kevda {

class ProjectDatabaseManager
    : public std::enable_shared_from_this<ProjectDatabaseManager> {
 public:
  using Callback =
      std::function<void(bool success, base::variant::Variant& data)>;

  struct RouterResult {
    std::shared_ptr<ProjectDatabaseManager> manager;
    std::shared_ptr<base::datarouter::DataRouter::RspPacket> rsp;
    std::shared_ptr<void> GetData() const {
      return rsp ? rsp->GetData() : nullptr;
    }
  };

  static ProjectDatabaseManager* GetInstance();

  ProjectDatabaseManager();
  virtual ~ProjectDatabaseManager();

  void InitDatabaseManager();
  void UnInitDatabaseManager();

  // Rows: an array of maps with "project_id", "name", "create_time",
  // "update_time", "type" and "top_time" (as each operation needs).
  void InsertProjectInfo(const base::variant::Variant& rows, Callback callback);
  void DeleteProjectInfo(const base::variant::Variant& rows, Callback callback);
  void UpdateProjectName(const base::variant::Variant& rows, Callback callback);
  void UpdateProjectTopTime(const base::variant::Variant& rows,
                            Callback callback);
  // data: an array of row maps; an empty array on failure.
  void QueryProjectList(const ProjectReqInfo& request, Callback callback);

  // Deletes the database; `callback` gets whether it is gone, once it is.
  void ClearDatabase(const std::function<void(bool)>& callback);

  bool is_clearing() const { return routes_.clearing(); }

 private:
  enum class Fill { kAll, kId, kName, kTopTime };

  bool Prepare(const Callback& callback, bool array_on_refusal);
  void Write(const char* route,
             const char* word,
             Fill fill,
             const base::variant::Variant& rows,
             Callback callback);
  template <typename T>
  void RunDataRouterRequest(
      const char* route,
      const T& payload,
      const std::function<void(RouterResult&)>& completion);

  database::RoutedDatabase routes_;
};

// Clears the project database as clean-cache task 1, answering `done` (the
// run's own) with the outcome.
void ClearProjectListDBCache(CleanTaskDone done);

}  // namespace kevda
