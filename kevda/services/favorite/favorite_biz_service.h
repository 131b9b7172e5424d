// The favorites service (business service 1): adds, deletes and reads the
// signed-in user's favorites through the server, and pages through the
// favorites of one type from the local copy and the server, merged into one
// list held in memory. The service itself is registered by its own
// subsystem; until it is, QueryFavoriteBizService answers null and callers
// answer their failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

struct CommonFavoriteResult {
  CommonFavoriteResult() = default;
  CommonFavoriteResult(const CommonFavoriteResult&) = default;
  CommonFavoriteResult(CommonFavoriteResult&&) = default;
  CommonFavoriteResult& operator=(const CommonFavoriteResult&) = default;
  CommonFavoriteResult& operator=(CommonFavoriteResult&&) = default;
  virtual ~CommonFavoriteResult() = default;

  virtual std::string ToString() const {
    return "err code:" + std::to_string(code) + ", msg:" + message +
           ", data:" + data.ToString();
  }

  // The server's business code (0 for success) or a negative local code.
  int32_t code = 0;
  std::string message;
  base::variant::Variant data;
};

struct FetchFavoriteListResult : CommonFavoriteResult {
  std::string ToString() const override {
    return std::string("db:") + (from_db ? "1" : "0") + ", " +
           CommonFavoriteResult::ToString();
  }

  // Read from the local favorites database rather than the server.
  bool from_db = false;
};

struct FetchFavoriteDetailResult : CommonFavoriteResult {
  std::string ToString() const override {
    return std::string("db:") + (from_db ? "1" : "0") + ", " +
           CommonFavoriteResult::ToString();
  }

  // Always false: details are never read locally.
  bool from_db = false;
};

class FavoriteBizService : public BizService {
 public:
  using FetchListCallback =
      std::function<void(bool success, const FetchFavoriteListResult&)>;
  using FetchDetailCallback =
      std::function<void(bool success, const FetchFavoriteDetailResult&)>;
  using CommonCallback =
      std::function<void(bool success, const CommonFavoriteResult&)>;

  FavoriteBizService() = default;
  FavoriteBizService(const FavoriteBizService&) = default;
  FavoriteBizService& operator=(const FavoriteBizService&) = default;
  ~FavoriteBizService() override = default;

  // Drops the list held in memory, the requests in flight and the paging
  // state.
  virtual void ClearFavoriteListCache() = 0;
  // The list held in memory: item maps in descending "seq_id" order.
  virtual const base::variant::Variant& GetCachedFavoriteList() = 0;
  // Answers at most twice (the local page with from_db true, then the
  // server's), or once at once when the request is refused.
  virtual void FetchFavoriteList(bool reload,
                                 int32_t type,
                                 int32_t limit,
                                 const FetchListCallback& callback) = 0;
  // Answers once, or never when a newer detail request replaced this one.
  virtual void FetchFavoriteDetail(const std::string& favorite_id,
                                   FetchDetailCallback callback) = 0;
  virtual void AddFavorite(int32_t type,
                           const std::string& agent_id,
                           const std::string& ext,
                           CommonCallback callback) = 0;
  virtual void DeleteFavorites(const std::vector<std::string>& favorite_ids,
                               CommonCallback callback) = 0;
};

}  // namespace kevda
