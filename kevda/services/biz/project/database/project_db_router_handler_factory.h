// The owner of one user's project database behind the data router: opens it
// on the router's looper, builds one handler per request (six routes),
// reports database errors and reopens the database when it was found
// damaged and deposited.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/datarouter/data_router.h"
#include "kevda/utils/database/sqlite_mardb_helper.h"
#include "kevda/utils/dr_request_handler.h"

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
    : public base::datarouter::DataRouter::HandlerFactory,
      public database::SqliteMARDBDelegate {
 public:
  explicit ProjectPushDBDataRouteHandlerFactory(const std::string& db_dir_path);
  ~ProjectPushDBDataRouteHandlerFactory() override;

  // Opens the database; when it cannot be opened every request answers 6.
  void Init() override;
  std::shared_ptr<base::datarouter::DataRouter::Handler> CreateHandler(
      std::shared_ptr<base::datarouter::DataRouter::ReqPacket> request)
      override;

  // Any thread: the damaged file was deposited; opens a fresh one.
  void OnDBCorrupted() override;

  std::shared_ptr<MARDB::Database> database() const;

 private:
  void Open(const char* what);

  const std::string db_dir_path_;
  data::route::HandlerBuilderMap handler_builders_;
  // Replaced by OnDBCorrupted on the failing statement's thread while
  // CreateHandler reads it on the router's looper.
  mutable std::mutex mutex_;
  std::shared_ptr<MARDB::Database> database_;
  std::string registered_path_;
};

}  // namespace kevda
