// The owner of one user's favorites database behind the data router: opens
// it on the router's looper, builds one handler per request (five routes),
// reports database errors and reopens the database when it was found
// damaged and deposited. Also the routes' names, payloads and answer codes.
#pragma once

#include <cstdint>
#include <string>

#include "base/variant/variant.h"
#include "kevda/services/favorite/database/favorite_db_sqlite_open_helper.h"
#include "kevda/util/database/mardb_route_handler_factory.h"

namespace kevda {

inline constexpr const char kRouteFavoriteInsert[] =
    "dataroute:favorite_list:insert";
inline constexpr const char kRouteFavoriteDeleteBySeqId[] =
    "dataroute:favorite_list:delete_by_seq_id";
inline constexpr const char kRouteFavoriteDeleteByFavoriteId[] =
    "dataroute:favorite_list:delete_by_favorite_id";
inline constexpr const char kRouteFavoriteQueryList[] =
    "dataroute:favorite_list:query_favorite_list";
inline constexpr const char kRouteFavoriteDeleteDatabase[] =
    "dataroute:favorite_list:delete_database";

enum FavoriteDBCode : int32_t {
  kFavoriteDBOk = 0,
  kFavoriteDBInsertFailed = 1,
  kFavoriteDBDeleteFailed = 2,
  kFavoriteDBQueryFailed = 3,
  kFavoriteDBDeleteDatabaseFailed = 4,
  kFavoriteDBNoRequest = 5,
  kFavoriteDBNoDatabase = 6,
  kFavoriteDBNoPayload = 7,
};

// One page request. The cursor is as wide as the server's sequence numbers:
// a narrower one would cut a start above 2^32 and answer the wrong window,
// whose rows the merge would then delete as obsolete.
struct FavoriteListReqInfo {
  int32_t type = 1;  // 0: every type but 0
  uint32_t reserved1 = 0;
  uint64_t seq_id = 0;  // rows below it; 0 from the newest
  int32_t limit = 40;
  uint32_t reserved2 = 0;
};

// The answer of the page query.
struct QueryFavoriteResp {
  bool success = true;
  base::variant::Variant favorite_list;
};

class FavoritePushDBDataRouteHandlerFactory
    : public database::MARDBRouteHandlerFactory<FavoriteDBHelper> {
 public:
  explicit FavoritePushDBDataRouteHandlerFactory(
      const std::string& db_dir_path);
};

}  // namespace kevda
