#include "kevda/services/favorite/favorite_cgi_manager.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/cgi/make_cgi_http_request.h"
#include "kevda/util/database/routed_database.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {

namespace {

using base::json::JsonValue;

constexpr char kAddPath[] = "api/user/agent/favorite/add";
constexpr char kDeletePath[] = "api/user/agent/favorite/delete";
constexpr char kDetailPath[] = "api/user/agent/favorite/detail";
constexpr char kListPath[] = "api/user/agent/favorite/list";
constexpr int32_t kHttpOk = 200;

CGIFavoriteItemInfo ReadItem(const JsonValue& data) {
  CGIFavoriteItemInfo item;
  item.seq_id = data["seq_id"].AsInteger();
  item.favorite_id = data["favorite_id"].AsString();
  item.type = static_cast<int32_t>(data["type"].AsInteger());
  item.title = data["title"].AsString();
  item.timestamp = data["timestamp"].AsInteger();
  item.desc = data["desc"].AsString();
  item.ext = data["ext"].AsString();
  return item;
}

// The ext text of a batch carries conversation ids and titles are the
// user's words: the body goes to the debug level only.
void Send(cgi::HttpRequestScope& scope,
          const char* operation,
          const char* path,
          const JsonValue& body,
          bool root_as_data,
          cgi::HttpRequestScope::Callback on_reply) {
  const std::string url = MakeCgiCommonUrlPath(path);
  const std::string text = body.ToStyledString();
  KLOG(6) << "Favorite Cgi Service " << operation << " url: " << url;
  KLOG(7) << "Favorite Cgi Service " << operation << " url: " << url
          << ", req_body: " << text;
  cgi::HttpRequestBuilder builder = MakeCgiHttpRequest(url, text);
  if (root_as_data)
    builder.SetResponseBodyParser(
        std::make_shared<FavoriteRespBodyRootAsDataParser>());
  scope.SendRequest(builder.Build(), std::move(on_reply), nullptr);
}

// The common reply function: the head, then `read` on success.
template <typename Result, typename Read>
cgi::HttpRequestScope::Callback OnReply(const char* fail_line,
                                        FavoriteCGIManager::Callback callback,
                                        Read read) {
  return [fail_line, callback = std::move(callback),
          read](const cgi::HttpResponse& reply) {
    Result result;
    if (!CommonParseFavoriteResponse(reply, &result)) {
      KLOG(3) << fail_line;
      callback(false, &result);
      return;
    }
    read(reply.data, result);
    callback(true, &result);
  };
}

}  // namespace

cgi::ResponseResult FavoriteRespBodyRootAsDataParser::Parse(
    const cgi::Response& response) {
  cgi::ResponseResult body;
  body.code = -1;
  body.message = "parse json error";
  if (!response.body)
    return body;
  JsonValue root = response.body->ParseJson();
  if (!root.IsObject() || !root.Contain("error_code") ||
      !root["error_code"].IsInteger())
    return body;
  body.code = static_cast<int32_t>(root["error_code"].AsInteger());
  if (root.Contain("error_msg") && root["error_msg"].IsString())
    body.message = root["error_msg"].AsString();
  body.data = std::move(root);
  return body;
}

bool CommonParseFavoriteResponse(const cgi::HttpResponse& reply,
                                 BaseCgiResult* result) {
  result->http_status = reply.status_code;
  if (reply.status_code != kHttpOk) {
    KLOG(3) << "Favorite Cgi Service request failed, status code: "
            << reply.status_code;
    result->message = "http error";
    return false;
  }
  result->biz_code = static_cast<int32_t>(reply.code);
  result->message = reply.message;
  result->success = result->biz_code == 0 || result->biz_code == kHttpOk;
  KLOG(6) << "Favorite Cgi Service common parse response, biz_code : "
          << result->biz_code << ", msg : " << result->message;
  return result->success;
}

void ReadFavoriteAddData(const JsonValue& data, CGIAddFavoriteResult& result) {
  if (!data.IsObject()) {
    KLOG(1) << "Favorite Cgi Service AddFavorite get data fail";
    return;
  }
  result.item = ReadItem(data);
}

void ReadFavoriteDeleteData(const JsonValue& data,
                            CGIDeleteFavoritesResult& result) {
  if (!data.IsObject() || !data.Contain("delete_list") ||
      !data["delete_list"].IsArray()) {
    KLOG(1) << "Favorite Cgi Service DeleteFavorites get data fail";
    return;
  }
  const JsonValue& list = data["delete_list"];
  for (size_t i = 0; i < list.Size(); ++i)
    result.delete_list.push_back(list[i].AsString());
}

void ReadFavoriteDetailData(const JsonValue& data,
                            CGIFavoriteDetailResult& result) {
  if (!data.IsObject()) {
    KLOG(1) << "Favorite Cgi Service FetchFavoriteDetail get data fail";
    return;
  }
  result.seq_id = data["seq_id"].AsInteger();
  result.favorite_id = data["favorite_id"].AsString();
  result.type = static_cast<int32_t>(data["type"].AsInteger());
  result.title = data["title"].AsString();
  result.detail = data["detail"].AsString();
  result.show_repeat_paging = data["showRepeatPaging"].AsBoolean();
}

void ReadFavoriteListData(const JsonValue& data,
                          CGIFavoriteListResult& result) {
  if (data.IsObject() && data.Contain("favorite_list") &&
      data["favorite_list"].IsArray()) {
    const JsonValue& list = data["favorite_list"];
    for (size_t i = 0; i < list.Size(); ++i) {
      if (list[i].IsObject())
        result.favorite_list.push_back(ReadItem(list[i]));
    }
  } else {
    KLOG(4) << "Favorite Cgi Service GetFavoriteList get data empty";
  }
  KLOG(6) << "Favorite Cgi Service GetFavoriteList count : "
          << result.favorite_list.size();
}

FavoriteCGIManager* FavoriteCGIManager::GetInstance() {
  return database::SharedScopeSingleton<FavoriteCGIManager>::Get();
}

FavoriteCGIManager::FavoriteCGIManager()
    : request_scope_(cgi::MakeHttpRequestScope()) {
  KLOG(6) << "construct";
}

FavoriteCGIManager::~FavoriteCGIManager() {
  KLOG(6) << "destruct";
}

void FavoriteCGIManager::AddFavorite(const AddRequest& request,
                                     Callback callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("type", JsonValue(static_cast<int64_t>(request.type)));
  body.SetJsonObject("agent_id", request.agent_id);
  body.SetJsonObject("ext", request.ext);
  Send(
      *request_scope_, "AddFavorite", kAddPath, body, false,
      OnReply<CGIAddFavoriteResult>("AddFavorite parse response fail",
                                    std::move(callback), &ReadFavoriteAddData));
}

void FavoriteCGIManager::DeleteFavorites(const DeleteRequest& request,
                                         Callback callback) {
  JsonValue ids(base::json::kJsonArray);
  for (const std::string& id : request.favorite_ids)
    ids.AddaJsonObject(id);
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("delete_list", std::move(ids));
  Send(*request_scope_, "DeleteFavorites", kDeletePath, body, true,
       OnReply<CGIDeleteFavoritesResult>("DeleteFavorites parse response fail",
                                         std::move(callback),
                                         &ReadFavoriteDeleteData));
}

void FavoriteCGIManager::FetchFavoriteDetail(const DetailRequest& request,
                                             Callback callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("favorite_id", request.favorite_id);
  Send(*request_scope_, "FetchFavoriteDetail", kDetailPath, body, false,
       OnReply<CGIFavoriteDetailResult>(
           "FetchFavoriteDetail parse response fail", std::move(callback),
           &ReadFavoriteDetailData));
}

void FavoriteCGIManager::GetFavoriteList(const CGIFavoriteListRequest& request,
                                         Callback callback) {
  JsonValue body(base::json::kJsonObject);
  body.SetJsonObject("type", JsonValue(static_cast<int64_t>(request.type)));
  body.SetJsonObject("seq_id", JsonValue(request.seq_id));
  body.SetJsonObject("limit", JsonValue(static_cast<int64_t>(request.limit)));
  Send(*request_scope_, "GetFavoriteList", kListPath, body, true,
       OnReply<CGIFavoriteListResult>("GetFavoriteList parse response fail",
                                      std::move(callback),
                                      &ReadFavoriteListData));
}

}  // namespace kevda
