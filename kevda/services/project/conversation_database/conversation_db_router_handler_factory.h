// The owner of one user's history-conversation database behind the data
// router: opens it on the router's looper, builds one handler per request
// (eight routes, two of them spelt "datarouter:"), reports database errors
// and reopens the database when it was found damaged and deposited.
#pragma once

#include <string>

#include "kevda/services/project/conversation_database/conversation_db_sqlite_open_helper.h"
#include "kevda/util/database/mardb_route_handler_factory.h"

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
    : public database::MARDBRouteHandlerFactory<ConversationDBHelper> {
 public:
  explicit ConversationPushDBDataRouteHandlerFactory(std::string db_dir_path);
};

}  // namespace kevda
