/*
 * Builds API requests, sends them through a scope that owns them, and turns a reply into one
 * envelope for the interceptors and then the caller's callback. The scope files a request under an
 * id in requests_. A reply, a cancelled token or the posted answer for a missing login token takes
 * it out by that id, so the first of them to run ends the request and the later ones find nothing.
 * Callbacks hold the scope weakly, so an open request does not keep it alive. Neither the map nor
 * the interceptor set has a lock, hence the rule that calls stay on the main looper.
 */
#include "kevda/cgi/http_request.h"

#include <strings.h>

#include <set>
#include <utility>

#include "base/cancellation_token.h"
#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/cgi/cgi_signal_request_base.h"
#include "kevda/cgi/common_headers.h"
#include "kevda/util/number_string.h"

namespace kevda::cgi {

namespace {

// Main looper only.
std::set<HttpResponseInterceptor*>& Interceptors() {
  // Allocated once and not deleted, so the set stays usable while other statics are torn down at
  // exit.
  static auto* interceptors = new std::set<HttpResponseInterceptor*>();
  return *interceptors;
}

// Other 3xx codes are not caught here: a 304 goes on to the body parser, and the default one
// leaves its code at -1 because the status is not 200.
bool IsRedirectStatus(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

base::json::JsonValue ResponseBody::ParseJson() const {
  base::json::JsonValue value;
  // A nonzero result means failure. A fresh value is returned then, so nothing a failed parse may
  // have left in `value` reaches the caller.
  if (value.ParseFromJson(text_.data(), text_.size(), 18, true) != 0)
    return base::json::JsonValue();
  return value;
}

DefaultHttpResponseBodyParser* DefaultHttpResponseBodyParser::GetInstance() {
  static auto* parser = new DefaultHttpResponseBodyParser();
  return parser;
}

// The result starts with code -1, so each early return is a failure without setting the code.
// `text` serves the logs alone; the JSON is parsed from the body itself.
ResponseResult DefaultHttpResponseBodyParser::Parse(const Response& response) {
  ResponseResult result;
  const std::string text = response.body ? response.body->ToString() : "";
  // A reply may repeat what the user wrote; the release log keeps its size.
  if (response.status_code != 200) {
    KLOG(3) << "response status code is not success, status code: "
            << response.status_code << ", body bytes: " << text.size();
    KLOG(7) << "response body: " << text;
    // The body's own code is not looked at: a 500 with {"code": 0, "message": "x"} yields code -1
    // and an empty message.
    return result;
  }
  const base::json::JsonValue json =
      response.body ? response.body->ParseJson() : base::json::JsonValue();
  // A missing body, text that is not JSON and a JSON array such as [1, 2] end here alike.
  if (!json.IsObject()) {
    result.message = "response body is not a json object";
    KLOG(3) << "response body is not a json object, body bytes: "
            << text.size();
    KLOG(7) << "response body: " << text;
    return result;
  }
  const base::json::JsonValue* code = nullptr;
  // The search stops at the first name present, whatever its type. {"code": "0", "error_code": 3}
  // stops at "code", which is not an integer, so the result is -1 and not 3.
  for (const char* name : {"code", "error_code", "biz_code"}) {
    if (json.Contain(name)) {
      code = &json[name];
      break;
    }
  }
  if (code && code->IsInteger()) {
    result.code = code->AsInteger();
  } else {
    result.code = -1;
    // A fallback text: the loop below replaces it when the reply has a string message, so {"code":
    // "0", "message": "t"} ends as -1 with "t".
    result.message = "response body no code field";
  }
  // Here too the first name present ends the search. If its value is not a string, the later names
  // are not tried and the message stays as it was.
  for (const char* name : {"message", "msg", "error_msg"}) {
    if (json.Contain(name)) {
      if (json[name].IsString())
        result.message = json[name].AsString();
      break;
    }
  }
  // Copied whatever its type, and also when the code above was missing; without "data" the value
  // stays null.
  if (json.Contain("data"))
    result.data = json["data"];
  return result;
}

HttpRequest::HttpRequest() = default;
HttpRequest::~HttpRequest() = default;

void HttpRequest::AddHeader(const std::string& name, const std::string& value) {
  if (request_base_ptr_)
    request_base_ptr_->AddHeader(name.c_str(), value.c_str());
  // Header names are compared without regard to case, so "x-token" counts too. The copy in token_
  // is what the scope tests before it sends a need-auth request.
  if (strcasecmp(name.c_str(), "X-Token") == 0)
    token_ = value;
  else if (strcasecmp(name.c_str(), "X-ID") == 0)
    user_id_ = value;
}

int32_t HttpRequest::GetRequestState() const {
  // A request constructed directly rather than by Build has no request base.
  if (!request_base_ptr_) {
    KLOG(1) << "request_base_ptr_ is nullptr";
    return 0;
  }
  return request_base_ptr_->GetRequestState();
}

int64_t HttpRequest::SendRequest(
    std::function<int64_t(const Response&)> on_reply) {
  if (!request_base_ptr_)
    return 0;
  return request_base_ptr_->Request(std::move(on_reply)) ? 1 : 0;
}

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) = default;

// The response keeps ownership, so the pointer is good only while the response lives; a callback
// must copy what it wants to keep.
HttpRequest* HttpResponse::GetRequest() const {
  if (!request_) {
    KLOG(1) << "request_ is null";
    return nullptr;
  }
  return request_.get();
}

HttpRequestBuilder::HttpRequestBuilder() = default;
HttpRequestBuilder::~HttpRequestBuilder() = default;
HttpRequestBuilder::HttpRequestBuilder(const HttpRequestBuilder&) = default;
HttpRequestBuilder& HttpRequestBuilder::operator=(const HttpRequestBuilder&) =
    default;

HttpRequestBuilder& HttpRequestBuilder::SetUrl(const std::string& url) {
  url_ = url;
  return *this;
}
HttpRequestBuilder& HttpRequestBuilder::SetMethod(Method method) {
  method_ = method;
  return *this;
}
HttpRequestBuilder& HttpRequestBuilder::AddHeader(const std::string& name,
                                                  const std::string& value) {
  // The key is the exact name, so "X-Token" and "x-token" are two entries and Build hands over
  // both, in map order.
  headers_[name] = value;
  return *this;
}
HttpRequestBuilder& HttpRequestBuilder::AddParam(const std::string& key,
                                                 const std::string& value) {
  params_[key] = value;
  return *this;
}
HttpRequestBuilder& HttpRequestBuilder::SetBody(const std::string& body) {
  body_ = body;
  return *this;
}
HttpRequestBuilder& HttpRequestBuilder::SetTimeout(int64_t ms) {
  timeout_ = ms;
  return *this;
}
HttpRequestBuilder& HttpRequestBuilder::SetNeedAuth(bool need_auth) {
  need_auth_ = need_auth;
  return *this;
}
// Requests built from this builder share the one parser object. Null selects the default parser
// when the reply comes.
HttpRequestBuilder& HttpRequestBuilder::SetResponseBodyParser(
    std::shared_ptr<HttpResponseBodyParser> parser) {
  parser_ = std::move(parser);
  return *this;
}

// Changes nothing in the builder, so one builder can build several requests, each with a request
// base of its own.
std::unique_ptr<HttpRequest> HttpRequestBuilder::Build() const {
  auto request = std::make_unique<HttpRequest>();
  auto base = std::make_shared<CGISignalRequestBase>();
  // Must come before the AddHeader calls: without a base, AddHeader would still note the token and
  // user id but pass no header on.
  request->request_base_ptr_ = base;
  base->SetMethod(method_);
  request->url_ = url_;
  base->SetUrl(url_);
  base->SetTimeout(timeout_);
  request->need_auth_ = need_auth_;
  // The common headers go first so that the builder's own replace them. A builder's "X-Token"
  // thereby becomes token_ as well and satisfies the need-auth check without a login.
  for (const auto& [name, value] : MakeCommonHeaders(need_auth_))
    request->AddHeader(name, value);
  for (const auto& [name, value] : headers_)
    request->AddHeader(name, value);
  for (const auto& [key, value] : params_)
    base->AddParams(key.c_str(), value.c_str());
  if (!body_.empty())
    base->SetBody(body_.data(), body_.size());
  request->parser_ = parser_;
  return request;
}

void AddGlobalHttpResponseInterceptor(HttpResponseInterceptor* interceptor) {
  if (!interceptor) {
    KLOG(3) << "interceptor is nullptr";
    return;
  }
  // A set, so adding the same interceptor twice leaves one entry and one removal is enough. Null
  // is kept out because HandleResponse calls the entries unchecked.
  Interceptors().insert(interceptor);
}

// Removing one that is not registered does nothing. A pass already running works on a copy of the
// set, so an interceptor removed during it may still be called and must outlive that pass.
void RemoveGlobalHttpResponseInterceptor(HttpResponseInterceptor* interceptor) {
  Interceptors().erase(interceptor);
}

class HttpRequestScopeImpl
    : public std::enable_shared_from_this<HttpRequestScopeImpl> {
 public:
  using Callback = HttpRequestScope::Callback;

  // Weak pointers to this object no longer lock once the destructor runs, so reply and token
  // callbacks that fire from here on end without calling the owner.
  ~HttpRequestScopeImpl() {
    destroying_ = true;
    // The loop runs over a local map, so Cancel cannot disturb it through requests_. The clear
    // gives the moved-from map a known state.
    auto requests = std::move(requests_);
    requests_.clear();
    for (auto& [id, request] : requests) {
      if (request && request->request_base_ptr_)
        request->request_base_ptr_->Cancel();
    }
  }

  uint64_t SendRequest(std::unique_ptr<HttpRequest> request,
                       Callback callback,
                       std::shared_ptr<base::CancellationToken> token) {
    if (!request) {
      KLOG(1) << "request is null";
      return 0;
    }
    KLOG(6) << "request url = " << request->GetUrl();
    // Taken before the token checks, so a refused request uses up an id: after a first send
    // refused with 0, the second returns 2.
    const uint64_t id = next_request_id_++;
    // Moving the unique_ptr into the map leaves the object where it is, so this pointer holds as
    // long as the entry does.
    HttpRequest* held = request.get();
    requests_[id] = std::move(request);
    std::weak_ptr<HttpRequestScopeImpl> weak = weak_from_this();
    if (token) {
      if (token->IsCancelled()) {
        KLOG(6) << "cancellation_token is cancelled";
        requests_.erase(id);
        return 0;
      }
      // Captures the id and a weak scope, so the token keeps neither scope nor request alive. Once
      // the request has been answered the id is gone and a later cancel does nothing.
      token->RegisterCancelCallback([weak, id] {
        auto self = weak.lock();
        if (!self || self->destroying_)
          return;
        auto it = self->requests_.find(id);
        if (it == self->requests_.end())
          return;
        // Taken out of the map before Cancel, so whatever Cancel sets off finds no entry, while
        // the local keeps the request alive through the call.
        std::unique_ptr<HttpRequest> cancelled = std::move(it->second);
        self->requests_.erase(it);
        if (cancelled && cancelled->request_base_ptr_)
          cancelled->request_base_ptr_->Cancel();
      });
    }
    // Tests that a token is present, not that the server will accept it.
    if (!held->need_auth_ || !held->token_.empty()) {
      held->SendRequest([weak, id, token, callback](const Response& response) {
        auto self = weak.lock();
        if (!self)
          return int64_t{0};
        return self->HandleResponse(response, id, token, callback);
      });
      return id;
    }
    KLOG(1) << "need auth , but token is empty:" << held->GetUrl();
    // The request stays in the map until the posted task runs, so cancelling the token in the
    // meantime still removes it and the callback is not called.
    NotifyTokenInvalidAsync(std::move(callback), id);
    return 0;
  }

  std::optional<int32_t> GetRequestState(uint64_t id) const {
    auto it = requests_.find(id);
    if (it == requests_.end() || !it->second)
      return std::nullopt;
    return it->second->GetRequestState();
  }

 private:
  void NotifyTokenInvalidAsync(Callback callback, uint64_t id) {
    auto main = base::threading::LooperThread::MainLooper();
    if (!main)
      return;
    std::weak_ptr<HttpRequestScopeImpl> weak = weak_from_this();
    // Posted rather than called, so the callback cannot run inside SendRequest, before the caller
    // has its return value.
    main->PostTask(FROM_HERE, [weak, id, callback = std::move(callback)] {
      auto self = weak.lock();
      if (!self)
        return;
      auto it = self->requests_.find(id);
      if (it == self->requests_.end()) {
        KLOG(1) << "request is null";
        return;
      }
      HttpResponse response;
      response.request_ = std::move(it->second);
      self->requests_.erase(it);
      if (!response.request_) {
        KLOG(1) << "request is null";
        return;
      }
      KLOG(1) << "token is invalid\xEF\xBC\x9A" << response.request_->GetUrl();
      // Set here, not received: code keeps its default -1, the body is null, and the interceptors
      // are not told.
      response.status_code = -404;
      callback(response);
    });
  }

  int64_t HandleResponse(const Response& reply,
                         uint64_t id,
                         const std::shared_ptr<base::CancellationToken>& token,
                         const Callback& callback) {
    std::unique_ptr<HttpRequest> request;
    // The entry goes first, so it is released even when the token turns out cancelled. No iterator
    // into the map is held later, which lets the callback send new requests on this scope.
    auto it = requests_.find(id);
    if (it != requests_.end()) {
      request = std::move(it->second);
      requests_.erase(it);
    }
    if (token && token->IsCancelled())
      return 0;
    if (!request) {
      KLOG(1) << "request is null";
      return 0;
    }
    HttpResponse response;
    // Read before the move below, after which `request` is null.
    std::shared_ptr<HttpResponseBodyParser> parser = request->parser_;
    response.request_ = std::move(request);
    response.trace_id = reply.trace_id;
    response.status_code = reply.status_code;
    response.body = reply.body;
    if (IsRedirectStatus(reply.status_code)) {
      // Not followed (see CGIRequestImpl::Start): whatever the body says,
      // no parser may make it a success.
      KLOG(3) << "redirect reply refused, status code: " << reply.status_code
              << ", url: " << response.request_->GetUrl();
      response.code = -1;
      response.message = "redirect refused";
    } else if (reply.status_code != 401 && reply.status_code != 403) {
      // A custom parser is asked for statuses such as 500 too, and the body may be null, so it has
      // to check both itself.
      ResponseResult result =
          parser ? parser->Parse(reply)
                 : DefaultHttpResponseBodyParser::GetInstance()->Parse(reply);
      response.code = result.code;
      response.message = std::move(result.message);
      response.data = std::move(result.data);
    } else {
      // For 401 and 403 no parser is asked. The fields come from a nested object: {"error":
      // {"code": "7", "message": "gone"}} gives code 7 and "gone", while an absent code leaves -1.
      const base::json::JsonValue json =
          reply.body ? reply.body->ParseJson() : base::json::JsonValue();
      const base::json::JsonValue& error = json["error"];
      if (json.IsObject() && error.IsObject()) {
        const base::json::JsonValue& code = error["code"];
        if (code.IsInteger())
          response.code = code.AsInteger();
        else if (code.IsString())
          response.code = StringToInt64(code.AsString());
        if (error["message"].IsString())
          response.message = error["message"].AsString();
      }
    }
    // Copied: an interceptor may add or remove interceptors.
    const std::set<HttpResponseInterceptor*> interceptors = Interceptors();
    for (HttpResponseInterceptor* interceptor : interceptors)
      interceptor->Intercept(response);
    // The caller holds a locked reference to this object, so the callback may drop the owner's
    // last reference to the scope; the destructor then runs after this method returns.
    callback(response);
    return response.code;
  }

  std::unordered_map<uint64_t, std::unique_ptr<HttpRequest>> requests_;
  bool destroying_ = false;
  // Starts at 1 so that 0 can mean "not sent". Ids are unique within one scope, not across scopes.
  uint64_t next_request_id_ = 1;
};

HttpRequestScope::HttpRequestScope()
    : impl_(std::make_shared<HttpRequestScopeImpl>()) {}

// Dropping impl_ is what cancels the open requests. If a reply is being handled at that moment,
// its locked reference delays this until the handling ends.
HttpRequestScope::~HttpRequestScope() = default;

uint64_t HttpRequestScope::SendRequest(
    std::unique_ptr<HttpRequest> request,
    Callback callback,
    std::shared_ptr<base::CancellationToken> token) {
  return impl_->SendRequest(std::move(request), std::move(callback),
                            std::move(token));
}

std::optional<int32_t> HttpRequestScope::GetRequestState(
    uint64_t request_id) const {
  return impl_->GetRequestState(request_id);
}

std::shared_ptr<HttpRequestScope> MakeHttpRequestScope() {
  return std::make_shared<HttpRequestScope>();
}

}  // namespace kevda::cgi
