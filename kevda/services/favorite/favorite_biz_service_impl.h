// The favorites service: add, delete and detail through the server, and the
// list of one favorite type paged from the local copy and the server at
// once, merged into the list held in memory.
//
// Main looper only: the models call it there, and the API client, the
// database manager and the server push answer there; the entry points and
// answer handlers check it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/account/account_service.h"
#include "kevda/services/favorite/favorite_biz_service.h"
#include "kevda/services/favorite/favorite_cache_manager.h"
#include "kevda/services/favorite/favorite_cgi_manager.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

// The text shown for an error key; empty for a key outside the table.
const std::string& GetFavoriteErrorMessage(const std::string& key);

// A server reply as the caller's result: the reply's code and message after
// HTTP 200 (the data error text for an unreadable body), else -4 and the
// network error text. `data` is the caller's.
void FillFavoriteResult(const BaseCgiResult& reply,
                        CommonFavoriteResult& result);

class FavoriteBizServiceImpl
    : public std::enable_shared_from_this<FavoriteBizServiceImpl>,
      public FavoriteBizService,
      public AccountListener,
      public server_push::RawDataPushDelegate,
      public OnConfigChangeListener {
 public:
  struct QueryOption {
    uint64_t task_id = 0;
    int32_t type = 0;
    int64_t start_seq = 0;
    int32_t limit = 0;
    bool reload = false;
  };

  struct FavoriteListTask {
    QueryOption option;
    bool cgi_done = false;
    bool db_done = false;
    base::variant::Variant cgi_result;
    base::variant::Variant db_result;
    // The caller's, answered with a failure when the task is dropped before
    // its server page came (a sign-out), so that no caller waits for ever.
    FetchListCallback callback;
  };

  FavoriteBizServiceImpl();
  ~FavoriteBizServiceImpl() override;
  FavoriteBizServiceImpl(const FavoriteBizServiceImpl&) = delete;
  FavoriteBizServiceImpl& operator=(const FavoriteBizServiceImpl&) = delete;

  void OnInit() override;
  void OnUnInit() override;

  void ClearFavoriteListCache() override;
  const base::variant::Variant& GetCachedFavoriteList() override;
  void FetchFavoriteList(bool reload,
                         int32_t type,
                         int32_t limit,
                         const FetchListCallback& callback) override;
  void FetchFavoriteDetail(const std::string& favorite_id,
                           FetchDetailCallback callback) override;
  void AddFavorite(int32_t type,
                   const std::string& agent_id,
                   const std::string& ext,
                   CommonCallback callback) override;
  void DeleteFavorites(const std::vector<std::string>& favorite_ids,
                       CommonCallback callback) override;

  // AccountListener
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;
  // server_push::RawDataPushDelegate
  void OnPushResult(uint32_t type, const std::string& content) override;
  // OnConfigChangeListener
  void OnConfigChanged(const std::string& key) override;

 private:
  friend class FavoriteBizServiceTestPeer;

  void ClearAllAsyncTaskAndCache();
  void AddFavoriteToDatabase(const CGIFavoriteItemInfo& item);
  void AddFavoritesToDatabase(const std::vector<CGIFavoriteItemInfo>& items);
  void DeleteFavoritesFromDatabase(const std::vector<std::string>& ids);
  void QueryFavoriteDetailFromDatabase(const std::string& favorite_id,
                                       const FetchDetailCallback& callback);
  void UpdateFavoriteDetailToDatabase(const base::variant::Variant& detail);
  void UpdateDatabaseAbility();

  // The whole seconds the one-ask-a-second rule judges an ask by.
  int64_t RuleSeconds();
  bool ShouldRestrictRequest(bool reload,
                             int64_t start_seq,
                             FetchFavoriteListResult& result);
  void QueryFavoriteListFromDatabase(const QueryOption& option,
                                     const FetchListCallback& callback);
  void QueryFavoriteListFromCGI(const QueryOption& option,
                                const FetchListCallback& callback);
  void OnDatabasePage(const QueryOption& option,
                      const FetchListCallback& callback,
                      bool success,
                      base::variant::Variant& rows);
  void OnServerPage(const QueryOption& option,
                    const FetchListCallback& callback,
                    bool success,
                    const CGIFavoriteListResult& reply);
  bool FindRemoveItems(uint64_t task_id,
                       std::vector<std::string>& ids,
                       std::set<int64_t>& seqs);
  void UpdateFavoritesToMemoryCache(bool from_db,
                                    const FavoriteListTask& task,
                                    const std::set<int64_t>& remove_seqs);
  void ClearMemoryCache(int32_t type);

  uint32_t list_state_ = 0;
  int64_t next_start_seq_ = 0;
  int32_t current_type_ = 0;
  bool enable_db_cache_ = false;
  FavoriteCacheManager cache_manager_;
  std::unordered_map<uint64_t, FavoriteListTask> query_tasks_;
  std::set<std::string> detail_tasks_;
  uint64_t task_counter_ = 0;
  // What RuleSeconds hands out before the wall clock, in turn: empty but
  // in the test builds that list them.
  std::deque<int64_t> rule_seconds_;
};

// A favorite of a supported type as the list item map the callers read.
base::variant::Variant FavoriteItemToVariant(const CGIFavoriteItemInfo& item);
// The server's items of supported types as list item maps.
base::variant::Variant ReadFavoriteListFromCGIResult(
    const std::vector<CGIFavoriteItemInfo>& items);

void RegisterFavoriteServices();

}  // namespace kevda
