// The one door of the favorites service to the favorites database: each
// call becomes one data-router request to the routes of
// favorite_db_router_handler_factory.h, answered through the caller's
// callback; the manager also clears the database and rebuilds its router
// when the file has disappeared.
//
// Used on kevda's main looper only: the router and the file removal answer
// on the sender's looper, so every completion runs there too, and its router
// and clearing flag are only ever touched there.
#pragma once

#include <functional>
#include <memory>

#include "base/datarouter/data_router.h"
#include "base/variant/variant.h"
#include "kevda/services/cache/cache_biz_service.h"
#include "kevda/services/favorite/database/favorite_db_router_handler_factory.h"
#include "kevda/util/database/routed_database.h"

namespace kevda {

class FavoriteDatabaseManager
    : public std::enable_shared_from_this<FavoriteDatabaseManager> {
 public:
  using Callback =
      std::function<void(bool success, base::variant::Variant& data)>;

  struct RouterResult {
    std::shared_ptr<FavoriteDatabaseManager> manager;
    std::shared_ptr<base::datarouter::DataRouter::RspPacket> response;
  };

  static FavoriteDatabaseManager* GetInstance();

  FavoriteDatabaseManager();
  virtual ~FavoriteDatabaseManager();

  void InitDatabaseManager();
  void UnInitDatabaseManager();

  void InsertOrUpdateFavorites(const FavoriteColumnSaveInfoList& rows,
                               const Callback& callback);
  // Deletes the rows named by the favorite ids of `rows`.
  void DeleteFavorites(const FavoriteColumnSaveInfoList& rows,
                       const Callback& callback);
  // data: the page's row maps, newest first.
  void QueryFavoriteList(const FavoriteListReqInfo& request,
                         const Callback& callback);
  // Deletes the database; `done` gets whether it is gone, once it is.
  void ClearDatabase(const std::function<void(bool)>& done);

  bool is_open() const { return routes_.is_open(); }
  bool is_clearing() const { return routes_.clearing(); }

 private:
  // False once `callback` has been told (false, empty): while clearing, or
  // when no router could be opened (nobody signed in).
  bool CheckFavoriteRouter(const Callback& callback);
  void Write(const char* route,
             const char* word,
             const FavoriteColumnSaveInfoList& rows,
             const Callback& callback);
  template <typename T>
  void RunDataRouterRequest(
      const char* route,
      const T& payload,
      const std::function<void(RouterResult&)>& completion);

  database::RoutedDatabase routes_;
};

// Clears the favorites database as clean-cache task 0,
// answering `done` (the run's own) with the outcome.
void ClearFavoriteDBCache(CleanTaskDone done);

}  // namespace kevda
