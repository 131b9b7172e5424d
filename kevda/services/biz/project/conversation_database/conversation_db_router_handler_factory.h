// The owner of one user's history-conversation database behind the data
// router: opens it on the router's looper, builds one handler per request
// (eight routes, two of them spelt "datarouter:"), reports database errors
// and reopens the database when it was found damaged and deposited.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/datarouter/data_router.h"
#include "kevda/utils/database/sqlite_mardb_helper.h"
#include "kevda/utils/dr_request_handler.h"

namespace kevda {

inline constexpr const char kRouteConversationInsert[] =
    "dataroute:conversation:insert_or_replace";
inline constexpr const char kRouteConversationDeleteById[] =
    "dataroute:conversation:delete_by_id";
inline constexpr const char kRouteConversationDeleteByProjectId[] =
    "dataroute:conversation:delete_by_project_id";
inline constexpr const char kRouteConversationQueryList[] =
    "dataroute:conversation:query_list";
inline constexpr const char kRouteConversationQueryByTimeInterval[] =
    "dataroute:conversation:query_list_by_time_interval";
inline constexpr const char kRouteConversationDeleteDatabase[] =
    "dataroute:conversation:delete_database";
inline constexpr const char kRouteConversationUpdateName[] =
    "datarouter:conversation:update_conversation_name";
inline constexpr const char kRouteConversationDeleteExcess[] =
    "datarouter:conversation:delete_excess_conversation";

// Answer codes of the routes.
enum ConversationDBCode : int32_t {
  kConversationDBOk = 0,
  kConversationDBInsertFailed = 1,
  kConversationDBDeleteFailed = 2,
  kConversationDBUpdateFailed = 3,
  kConversationDBQueryFailed = 4,
  kConversationDBDeleteDatabaseFailed = 5,
  kConversationDBNoRequest = 6,
  kConversationDBNoDatabase = 7,
  kConversationDBNoPayload = 8,
};

class ConversationPushDBDataRouteHandlerFactory
    : public base::datarouter::DataRouter::HandlerFactory,
      public database::SqliteMARDBDelegate {
 public:
  explicit ConversationPushDBDataRouteHandlerFactory(std::string db_dir_path);
  ~ConversationPushDBDataRouteHandlerFactory() override;

  // Opens the database; when it cannot be opened every request answers 7.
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
