#include "kevda/mock/http_mocker_interceptor.h"

#include <chrono>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/url/url.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/util/kevda_utils.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"

namespace kevda::mock {

namespace {

using base::threading::LooperThread;

constexpr char kClientCgiPath[] = "/mock-tools-be/client-cgi";

std::atomic<int64_t>& SessionCounter() {
  static std::atomic<int64_t> counter{0};
  return counter;
}

// The styled text of a JSON string "{}": what a body that was empty or not
// JSON comes back as.
constexpr char kEmptyBodyMark[] = "\"{}\"";

}  // namespace

std::optional<BackendEnvelope> ReadBackendEnvelope(const uint8_t* data,
                                                   size_t size) {
  base::json::JsonValue value;
  if (!data || size == 0 ||
      value.ParseFromJson(reinterpret_cast<const char*>(data), size) != 0 ||
      !value.IsObject()) {
    KLOG(3) << "[Mock] "
            << "backend body is not a JSON object, size = " << size;
    return std::nullopt;
  }
  BackendEnvelope envelope;
  for (const auto& [name, header] : value["headers"])
    envelope.headers.emplace_back(name, header.AsString());
  std::string body = value["body"].ToStyledString();
  if (body == kEmptyBodyMark)
    body.clear();
  envelope.body = std::move(body);
  return envelope;
}

std::string BuildBackendJson(const MockerRequestData& message) {
  base::json::JsonValue headers(base::json::kJsonObject);
  for (const auto& [name, value] : message.headers)
    headers.SetJsonObject(name, base::json::JsonValue(value));
  base::json::JsonValue body;
  if (message.body.empty() ||
      body.ParseFromJson(message.body.data(), message.body.size()) != 0)
    body = base::json::JsonValue("{}");
  base::json::JsonValue root(base::json::kJsonObject);
  root.SetJsonObject("headers", std::move(headers));
  root.SetJsonObject("body", std::move(body));
  return root.ToStyledString();
}

std::string GetUrlPath(const std::string& url) {
  auto parsed = base::net::URL::From(url);
  return parsed ? parsed->path() : std::string();
}

HttpMockerInterceptor::HttpMockerInterceptor()
    : user_id_(utils::account::GetUserId()),
      device_id_(util::deviceinfo::GetUniqueDeviceId()),
      app_version_(Runtime::StartupConfig().app_version) {
  if (auto backend = GetMockBackend()) {
    backend_base_ = backend->BaseUrl();
    backend_secure_ = backend->secure;
  }
}

HttpMockerInterceptor::~HttpMockerInterceptor() {
  for (auto& client : StopAll())
    client->Cancel();
}

MockerRequestData& HttpMockerInterceptor::PrepareRequest(
    const std::map<std::string, std::string>& headers,
    const std::string& body,
    const std::string& url,
    int32_t method) {
  request_data_ = MockerRequestData();
  for (const auto& [name, value] : headers)
    request_data_.headers.emplace_back(name, value);
  const LorvidInfo lorvid = utils::GetLorvidInfo();
  request_data_.headers.emplace_back("Connection", "keep-alive");
  request_data_.headers.emplace_back("ostrel-lorvid", lorvid.lorvid);
  request_data_.headers.emplace_back("ostrel-lorvid36", lorvid.lorvid36);
  request_data_.send_type = "1";
  request_data_.body = body;
  url_ = url;
  auto parsed = base::net::URL::From(url);
  host_ = parsed ? parsed->host() : std::string();
  method_ = method;
  router_ = GetRouter(url);
  method_name_ = ToHttpMethod(method);
  return request_data_;
}

void HttpMockerInterceptor::InterceptRequest(const MockerRequestData& data,
                                             Callback callback) {
  if (stage_.load() == 0) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  InterceptSendJsonStr(BuildBackendJson(data), data.send_type);
}

void HttpMockerInterceptor::InterceptSendJsonStr(const std::string& json,
                                                 const std::string& send_type) {
  if (backend_base_.empty() || cancelled())
    return;
  auto request = base::net::CreateHttpRequest(
      backend_base_ + kClientCgiPath, base::net::HttpMethod::kPost, true);
  if (!request)
    return;
  if (stage_.load() == 0)
    session_number_ = SessionCounter().fetch_add(1) + 1;
  const std::string session_id =
      util::crypto::RandomBytes(16) + ":" + std::to_string(session_number_);
  request->AddHeader("Connection", "keep-alive");
  request->AddHeader("Content-Type", "text/plain");
  request->AddHeader("router", router_);
  request->AddHeader("method", method_name_);
  request->AddHeader("device_id", device_id_);
  request->AddHeader("user_id", user_id_);
  request->AddHeader("app_id", app_id_);
  request->AddHeader("session_id", session_id);
  request->AddHeader("send_type", send_type);
  request->AddHeader("app_version", app_version_);
  request->SetBody(json);
  // Plain HTTP only towards a loopback backend (mock_backend.h).
  request->SetHttpsOnly(backend_secure_);
  request->SetMaxBodySize(kMockBackendMaxBody);
  const bool accepted = ExecuteOwned(
      base::net::CreateHttpClient(LooperThread::IOLooper(), this,
                                  base::net::DnsResolver::GetLocal()),
      std::move(request));
  KLOG(6) << "[Mock] "
          << "cgi_mocker InterceptRequest execute_report"
          << (accepted ? "1" : "0");
}

void HttpMockerInterceptor::OnComplete(base::net::HttpClient* client,
                                       base::net::HttpResponse* response) {
  // An owner that lets go meanwhile must not destroy the mocker under this
  // call; the last owner, when it is this one, lets go on the next IO turn.
  std::shared_ptr<HttpMockerInterceptor> self = weak_from_this().lock();
  if (!self)
    return;
  if (!cancelled())
    HandleComplete(client, response);
  std::unique_ptr<base::net::HttpClient> done = TakeClient(client);
  LooperThread::IOLooper()->PostTask(
      FROM_HERE, [self = std::move(self), done = std::move(done)]() mutable {
        done.reset();
        self.reset();
      });
}

std::unique_ptr<base::net::HttpClient> HttpMockerInterceptor::TakeClient(
    base::net::HttpClient* client) {
  std::lock_guard lock(mutex_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() == client) {
      std::unique_ptr<base::net::HttpClient> taken = std::move(*it);
      clients_.erase(it);
      return taken;
    }
  }
  return nullptr;
}

bool HttpMockerInterceptor::ExecuteOwned(
    std::unique_ptr<base::net::HttpClient> client,
    std::unique_ptr<base::net::HttpRequest> request) {
  std::unique_ptr<base::net::HttpClient> refused;
  std::lock_guard lock(mutex_);
  if (cancelled_ || !client) {
    refused = std::move(client);
    return false;
  }
  // Under the lock, so that a Cancel cannot slip between keeping the client
  // and starting it (Execute never calls the delegate itself).
  base::net::HttpClient* raw = client.get();
  clients_.push_back(std::move(client));
  return raw->Execute(std::move(request));
}

void HttpMockerInterceptor::HandleReqMockerResponse(
    base::net::HttpResponse* response) {
  if (response->GetStatusCode() != 200) {
    KLOG(3) << "[Mock] "
            << "http not ok, mocker request status = "
            << response->GetStatusCode();
    FallBackToServer();
    return;
  }
  const std::string hit = response->GetHeader("hit_mock_rule");
  if (hit != "-1") {
    KLOG(6) << "[Mock] "
            << "mock hit, hit value is: " << hit;
  }
  if (hit == "2") {
    HandleResMockerResponse(response);
    return;
  }
  auto bytes = response->TakeBody();
  if (!bytes) {
    // Nothing would answer the request otherwise, and a stream request has
    // no total time-out to end it.
    KLOG(3) << "[Mock] "
            << "response body is nullptr";
    FallBackToServer();
    return;
  }
  auto envelope = ReadBackendEnvelope(bytes->data(), bytes->size());
  if (!envelope) {
    KLOG(3) << "[Mock] "
            << "request body is not JsonValue";
    FallBackToServer();
    return;
  }
  MockerRequestData message;
  message.mock_hit = hit == "1" || hit == "0";
  message.headers = std::move(envelope->headers);
  message.body = std::move(envelope->body);
  message.send_type = "1";
  LooperThread::MainLooper()->PostTask(
      FROM_HERE,
      [weak = weak_from_this(), message = std::move(message)]() mutable {
        if (auto self = weak.lock()) {
          if (!self->cancelled())
            self->InternalSend(message);
        }
      });
}

void HttpMockerInterceptor::FallBackToServer() {
  mock_available_ = false;
  InternalSend(request_data_);
}

void HttpMockerInterceptor::RebuildUrl(const MockerRequestData& data) {
  if (data.body.empty() || !data.mock_hit)
    return;
  auto parsed = base::net::URL::From(url_);
  if (!parsed)
    return;
  // The port stays: without it a request to a server on another port than
  // the scheme's would go elsewhere.
  const bool v6 = parsed->host().find(':') != std::string::npos;
  url_ = parsed->scheme() + "://" +
         (v6 ? "[" + parsed->host() + "]" : parsed->host()) + ":" +
         std::to_string(parsed->port()) + parsed->path();
}

void HttpMockerInterceptor::Deliver(const MockerResponseData& reply) {
  std::lock_guard lock(mutex_);
  if (cancelled_ || delivered_ || !callback_)
    return;
  delivered_ = true;
  callback_(reply);
}

bool HttpMockerInterceptor::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::vector<std::unique_ptr<base::net::HttpClient>>
HttpMockerInterceptor::StopAll() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  std::vector<std::unique_ptr<base::net::HttpClient>> clients =
      std::move(clients_);
  clients_.clear();
  callback_ = nullptr;
  return clients;
}

void HttpMockerInterceptor::Cancel() {
  // Outside the lock: a client's Cancel waits for a completion running on
  // the IO looper, which may be waiting for the lock.
  auto clients = StopAll();
  for (auto& client : clients)
    client->Cancel();
  // Cancel may come from inside a client's own completion: the cancelled
  // clients go on the next IO turn.
  if (!clients.empty()) {
    LooperThread::IOLooper()->PostTask(
        FROM_HERE,
        [clients = std::move(clients)]() mutable { clients.clear(); });
  }
}

std::string HttpMockerInterceptor::GetRouter(const std::string& url) const {
  return GetUrlPath(url);
}

std::string HttpMockerInterceptor::ToHttpMethod(int32_t method) {
  if (method == static_cast<int32_t>(base::net::HttpMethod::kGet))
    return "GET";
  if (method == static_cast<int32_t>(base::net::HttpMethod::kPost))
    return "POST";
  KLOG(1) << "[Mock] "
          << "Unexpected  method! " << method;
  return "GET";
}

}  // namespace kevda::mock
