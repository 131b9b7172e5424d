// The four favorites API requests (add, delete, detail, one list page): the
// JSON body of each, its reply read into a typed result, and the body parser
// of the delete and list replies, whose error fields and data sit side by
// side at the root of the body.
//
// Main looper only: the service calls it there and the request scope
// answers there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "kevda/cgi/http_request.h"

namespace kevda {

struct AddRequest {
  int32_t type = 0;
  std::string agent_id;
  std::string ext;
};

struct DeleteRequest {
  std::vector<std::string> favorite_ids;
};

struct DetailRequest {
  std::string favorite_id;
};

struct CGIFavoriteListRequest {
  int32_t type = 0;
  int64_t seq_id = 0;
  int32_t limit = 0;
};

struct BaseCgiResult {
  virtual ~BaseCgiResult() = default;
  bool success = false;
  int32_t http_status = 200;
  int32_t biz_code = 0;
  std::string message;
};

struct CGIFavoriteItemInfo {
  int32_t type = 0;
  int64_t seq_id = 0;
  int64_t timestamp = 0;
  std::string favorite_id;
  std::string title;
  std::string desc;
  std::string ext;
};

struct CGIAddFavoriteResult : BaseCgiResult {
  CGIFavoriteItemInfo item;
};

struct CGIDeleteFavoritesResult : BaseCgiResult {
  std::vector<std::string> delete_list;
};

struct CGIFavoriteDetailResult : BaseCgiResult {
  int32_t type = 0;
  int64_t seq_id = 0;
  std::string favorite_id;
  std::string title;
  std::string detail;
  bool show_repeat_paging = false;
};

struct CGIFavoriteListResult : BaseCgiResult {
  std::vector<CGIFavoriteItemInfo> favorite_list;
};

class FavoriteRespBodyRootAsDataParser : public cgi::HttpResponseBodyParser {
 public:
  ~FavoriteRespBodyRootAsDataParser() override = default;
  cgi::ResponseResult Parse(const cgi::Response& response) override;
};

// The reply steps, apart for the tests and the fuzz target: the common head
// (true for HTTP 200 with the code 0 or 200), then each operation's data.
bool CommonParseFavoriteResponse(const cgi::HttpResponse& reply,
                                 BaseCgiResult* result);
void ReadFavoriteAddData(const base::json::JsonValue& data,
                         CGIAddFavoriteResult& result);
void ReadFavoriteDeleteData(const base::json::JsonValue& data,
                            CGIDeleteFavoritesResult& result);
void ReadFavoriteDetailData(const base::json::JsonValue& data,
                            CGIFavoriteDetailResult& result);
void ReadFavoriteListData(const base::json::JsonValue& data,
                          CGIFavoriteListResult& result);

class FavoriteCGIManager
    : public std::enable_shared_from_this<FavoriteCGIManager> {
 public:
  // `result` points to the operation's own record, valid during the call.
  using Callback = std::function<void(bool success, const BaseCgiResult*)>;

  static FavoriteCGIManager* GetInstance();

  FavoriteCGIManager();
  virtual ~FavoriteCGIManager();
  FavoriteCGIManager(const FavoriteCGIManager&) = delete;
  FavoriteCGIManager& operator=(const FavoriteCGIManager&) = delete;

  void AddFavorite(const AddRequest& request, Callback callback);
  void DeleteFavorites(const DeleteRequest& request, Callback callback);
  void FetchFavoriteDetail(const DetailRequest& request, Callback callback);
  void GetFavoriteList(const CGIFavoriteListRequest& request,
                       Callback callback);

 private:
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
};

}  // namespace kevda
