#include "kevda/services/favorite/database/favorite_database_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/cache/cache_biz_service.h"

namespace kevda {

namespace {

using base::datarouter::DataRouter;
using base::variant::Variant;

constexpr database::RoutedDatabaseTexts kFavoriteTexts = {
    .already_open = "favorite_router exist",
    .no_worker = "no worker looper for the favorites database",
    .clear = "clear favorite database",
    .request = "db route request:",
};

// The list is deleted through its interface, as the handlers see it.
DataRouter::ReqPacket::Payload MakePayload(
    const FavoriteColumnSaveInfoList& v) {
  return database::OwnedPayload<FavoriteColumnSaveInfoList, IFavoriteResult>(v);
}

DataRouter::ReqPacket::Payload MakePayload(const FavoriteListReqInfo& v) {
  return database::OwnedPayload(v);
}

}  // namespace

FavoriteDatabaseManager* FavoriteDatabaseManager::GetInstance() {
  return database::SharedScopeSingleton<FavoriteDatabaseManager>::Get();
}

FavoriteDatabaseManager::FavoriteDatabaseManager()
    : routes_(kFavoriteTexts,
              "favorite_database_error",
              &FavoriteDBHelper::FilePath,
              &database::FactoryFor<FavoritePushDBDataRouteHandlerFactory>) {
  KLOG(6) << "tag";
}

FavoriteDatabaseManager::~FavoriteDatabaseManager() {
  KLOG(6) << "destruct";
  routes_.Release();
}

void FavoriteDatabaseManager::InitDatabaseManager() {
  routes_.AssertOnMainLooper("InitDatabaseManager");
  routes_.Open();
}

void FavoriteDatabaseManager::UnInitDatabaseManager() {
  routes_.AssertOnMainLooper("UnInitDatabaseManager");
  routes_.Close();
}

bool FavoriteDatabaseManager::CheckFavoriteRouter(const Callback& callback) {
  if (!routes_.clearing())
    routes_.Check();
  if (routes_.clearing() || !routes_.is_open()) {
    Variant none;
    callback(false, none);
    return false;
  }
  return true;
}

template <typename T>
void FavoriteDatabaseManager::RunDataRouterRequest(
    const char* route,
    const T& payload,
    const std::function<void(RouterResult&)>& completion) {
  routes_.Send(route ? route : "nullptr", MakePayload(payload),
               weak_from_this(),
               [this, completion](database::RoutedDatabase::Response rsp) {
                 RouterResult result{shared_from_this(), std::move(rsp)};
                 completion(result);
               });
}

void FavoriteDatabaseManager::Write(const char* route,
                                    const char* word,
                                    const FavoriteColumnSaveInfoList& rows,
                                    const Callback& callback) {
  if (!CheckFavoriteRouter(callback))
    return;
  RunDataRouterRequest(route, rows, [word, callback](RouterResult& result) {
    const bool ok =
        result.response && result.response->GetCode() == kFavoriteDBOk;
    KLOG(6) << word << (ok ? "success!" : "failed!");
    Variant none;
    callback(ok, none);
  });
}

void FavoriteDatabaseManager::InsertOrUpdateFavorites(
    const FavoriteColumnSaveInfoList& rows,
    const Callback& callback) {
  routes_.AssertOnMainLooper("InsertOrUpdateFavorites");
  Write(kRouteFavoriteInsert, "InsertOrUpdateFavorites ", rows, callback);
}

void FavoriteDatabaseManager::DeleteFavorites(
    const FavoriteColumnSaveInfoList& rows,
    const Callback& callback) {
  routes_.AssertOnMainLooper("DeleteFavorites");
  Write(kRouteFavoriteDeleteByFavoriteId, "DeleteFavorites ", rows, callback);
}

void FavoriteDatabaseManager::QueryFavoriteList(
    const FavoriteListReqInfo& request,
    const Callback& callback) {
  routes_.AssertOnMainLooper("QueryFavoriteList");
  if (!CheckFavoriteRouter(callback))
    return;
  RunDataRouterRequest(
      kRouteFavoriteQueryList, request, [callback](RouterResult& result) {
        auto resp = std::static_pointer_cast<QueryFavoriteResp>(
            result.response ? result.response->GetData() : nullptr);
        if (!resp) {
          KLOG(6) << "QueryFavoriteList rsp_info empty";
          Variant none;
          callback(false, none);
          return;
        }
        const base::variant::VariantArray empty;
        const auto& rows = resp->favorite_list.IsArray()
                               ? resp->favorite_list.AsArray()
                               : empty;
        if (rows.empty()) {
          KLOG(6) << "favorite_list size" << 0;
        } else {
          const Variant& first = rows.front();
          const Variant& last = rows.back();
          KLOG(6) << "favorite_list size: " << rows.size()
                  << " favorite_list begin: seq_id = "
                  << first.GetInteger("seq_id", -1)
                  << " favorite_id = " << first.GetString("favorite_id")
                  << " type = " << first.GetInt32("type", -1)
                  << " favorite_list end: seq_id = "
                  << last.GetInteger("seq_id", -1)
                  << " favorite_id = " << last.GetString("favorite_id")
                  << " type = " << last.GetInt32("type", -1);
        }
        KLOG(6) << "QueryFavoriteList success:" << (resp->success ? 1 : 0);
        callback(resp->success, resp->favorite_list);
      });
}

void FavoriteDatabaseManager::ClearDatabase(
    const std::function<void(bool)>& done) {
  routes_.AssertOnMainLooper("ClearDatabase");
  routes_.Clear(kRouteFavoriteDeleteDatabase,
                MakePayload(FavoriteListReqInfo()), weak_from_this(), done);
}

void ClearFavoriteDBCache(CleanTaskDone done) {
  KLOG(6) << "clear favorite database cache";
  FavoriteDatabaseManager::GetInstance()->ClearDatabase(done);
}

namespace {
const bool kCleanTaskAdded = [] {
  AddCleanCacheTask(CleanCacheTaskType::kFavoriteDBCache,
                    &ClearFavoriteDBCache);
  return true;
}();
}  // namespace

}  // namespace kevda
