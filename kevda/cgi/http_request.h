// How a service makes, sends and reads an API request:
//
//   auto request = HttpRequestBuilder()
//                      .SetUrl(MakeCgiCommonUrlPath("api/x"))
//                      .SetMethod(Method::kPost)
//                      .AddParam("k", "v")
//                      .SetNeedAuth(true)
//                      .Build();
//   scope_ = MakeHttpRequestScope();  // once, when the owner is made
//   scope_->SendRequest(std::move(request),
//                       [](const HttpResponse& response) { ... }, token);
//
// The callback runs once on the main looper with the reply envelope, or
// never when the token is cancelled or the scope is destroyed first. Every
// call here is made on the main looper.
//
// Every API request goes this way, under the same rules: the common headers
// (common_headers.h) are added when it is built, it goes over HTTPS only (an
// http address fails with -400 before anything is sent), and it follows no
// redirect (a redirect reply is a failure, code -1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/json/json_value.h"
#include "kevda/cgi/method.h"

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda::cgi {

class CGISignalRequestBase;

class ResponseBody {
 public:
  ResponseBody(const char* data, size_t length)
      : text_(data && length ? std::string(data, length) : std::string()) {}
  // Null when the text is not JSON.
  base::json::JsonValue ParseJson() const;
  std::string ToString() const { return text_; }

 private:
  std::string text_;
};

// What the request base hands back for one reply.
struct Response {
  std::string trace_id;
  int32_t status_code = -1;
  std::shared_ptr<ResponseBody> body;
};

struct ResponseResult {
  int64_t code = -1;
  std::string message;
  base::json::JsonValue data;
};

class HttpResponseBodyParser {
 public:
  virtual ~HttpResponseBodyParser() = default;
  virtual ResponseResult Parse(const Response& response) = 0;
};

// The envelope rules: status 200 and an object with "code", "error_code" or
// "biz_code" (the first present, which must be an integer), "message",
// "msg" or "error_msg", and "data".
class DefaultHttpResponseBodyParser : public HttpResponseBodyParser {
 public:
  static DefaultHttpResponseBodyParser* GetInstance();
  ResponseResult Parse(const Response& response) override;
};

class HttpRequest {
 public:
  HttpRequest();
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // A later value of a name replaces the earlier one.
  void AddHeader(const std::string& name, const std::string& value);
  int32_t GetRequestState() const;
  int64_t SendRequest(std::function<int64_t(const Response&)> on_reply);

  const std::string& GetUrl() const { return url_; }
  const std::string& GetUserId() const { return user_id_; }
  const std::string& GetToken() const { return token_; }
  bool IsNeedAuth() const { return need_auth_; }

 private:
  friend class HttpRequestBuilder;
  friend class HttpRequestScopeImpl;

  std::shared_ptr<CGISignalRequestBase> request_base_ptr_;
  std::shared_ptr<HttpResponseBodyParser> parser_;
  std::string url_;
  std::string user_id_;
  std::string token_;
  bool need_auth_ = false;
};

struct HttpResponse {
  HttpResponse();
  ~HttpResponse();
  HttpResponse(HttpResponse&&);
  HttpResponse& operator=(HttpResponse&&);

  // The request this reply answers; null (logged) when there is none.
  HttpRequest* GetRequest() const;

  std::string trace_id;
  int32_t status_code = -1;
  int64_t code = -1;
  std::string message;
  base::json::JsonValue data;
  // The reply's body as received; null when there was no reply.
  std::shared_ptr<ResponseBody> body;
  std::unique_ptr<HttpRequest> request_;
};

class HttpRequestBuilder {
 public:
  HttpRequestBuilder();
  ~HttpRequestBuilder();
  HttpRequestBuilder(const HttpRequestBuilder&);
  HttpRequestBuilder& operator=(const HttpRequestBuilder&);

  HttpRequestBuilder& SetUrl(const std::string& url);
  // GET by default.
  HttpRequestBuilder& SetMethod(Method method);
  HttpRequestBuilder& AddHeader(const std::string& name,
                                const std::string& value);
  // Sent as one JSON object of strings for methods other than GET.
  HttpRequestBuilder& AddParam(const std::string& key,
                               const std::string& value);
  HttpRequestBuilder& SetBody(const std::string& body);
  HttpRequestBuilder& SetTimeout(int64_t ms);
  HttpRequestBuilder& SetNeedAuth(bool need_auth);
  HttpRequestBuilder& SetResponseBodyParser(
      std::shared_ptr<HttpResponseBodyParser> parser);

  // Never null.
  std::unique_ptr<HttpRequest> Build() const;

 private:
  std::string url_;
  Method method_ = Method::kGet;
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::string> params_;
  std::string body_;
  int64_t timeout_ = 30000;
  bool need_auth_ = false;
  std::shared_ptr<HttpResponseBodyParser> parser_;
};

class HttpResponseInterceptor {
 public:
  virtual ~HttpResponseInterceptor() = default;
  virtual void Intercept(const HttpResponse& response) = 0;
};

// Interceptors see every parsed reply, in no particular order. Not owned:
// remove one before destroying it.
void AddGlobalHttpResponseInterceptor(HttpResponseInterceptor* interceptor);
void RemoveGlobalHttpResponseInterceptor(HttpResponseInterceptor* interceptor);

class HttpRequestScopeImpl;

// Keeps the requests of one owner; destroying it cancels them all.
class HttpRequestScope {
 public:
  using Callback = std::function<void(const HttpResponse& response)>;

  HttpRequestScope();
  ~HttpRequestScope();
  HttpRequestScope(const HttpRequestScope&) = delete;
  HttpRequestScope& operator=(const HttpRequestScope&) = delete;

  // The request's id within this scope, or 0 when it was not sent (null
  // request, token already cancelled, or need-auth without a login token;
  // the last one answers -404 later).
  uint64_t SendRequest(std::unique_ptr<HttpRequest> request,
                       Callback callback,
                       std::shared_ptr<base::CancellationToken> token);
  // Empty when the scope does not hold the id.
  std::optional<int32_t> GetRequestState(uint64_t request_id) const;

 private:
  std::shared_ptr<HttpRequestScopeImpl> impl_;
};

// A new scope for one owner, which keeps it for its whole life; the owner's
// requests still open are cancelled when the last reference goes. Main
// looper, like the scope.
std::shared_ptr<HttpRequestScope> MakeHttpRequestScope();

}  // namespace kevda::cgi
