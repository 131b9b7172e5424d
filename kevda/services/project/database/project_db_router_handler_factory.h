// The owner of one user's project database behind the data router: opens it
// on the router's looper, builds one handler per request (six routes),
// reports database errors and reopens the database when it was found
// damaged and deposited.
#pragma once

#include <string>

#include "kevda/services/project/database/project_db_sqlite_open_helper.h"
#include "kevda/util/database/mardb_route_handler_factory.h"

namespace kevda {

inline constexpr const char kRouteProjectInsert[] = "dataroute:project:insert";
inline constexpr const char kRouteProjectDelete[] = "dataroute:project:delete";
inline constexpr const char kRouteProjectQueryList[] =
    "dataroute:project:query_list";
inline constexpr const char kRouteProjectUpdateName[] =
    "dataroute:project:update_project_name";
inline constexpr const char kRouteProjectUpdateTopTime[] =
    "dataroute:project:update_project_top_time";
inline constexpr const char kRouteProjectDeleteDatabase[] =
    "dataroute:project:delete_database";

enum ProjectDBCode : int32_t {
  kProjectDBOk = 0,
  kProjectDBInsertFailed = 1,
  kProjectDBDeleteFailed = 2,
  kProjectDBQueryFailed = 3,
  kProjectDBDeleteDatabaseFailed = 4,
  kProjectDBNoRequest = 5,
  kProjectDBNoDatabase = 6,
  kProjectDBNoPayload = 7,
  kProjectDBUpdateFailed = 8,
};

class ProjectPushDBDataRouteHandlerFactory
    : public database::MARDBRouteHandlerFactory<ProjectDBHelper> {
 public:
  explicit ProjectPushDBDataRouteHandlerFactory(const std::string& db_dir_path);
};

}  // namespace kevda
