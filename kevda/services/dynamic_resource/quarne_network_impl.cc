#include "kevda/services/dynamic_resource/quarne_network_impl.h"

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/util/net_settings.h"

namespace kevda::dynamic_resource {

// No looper check: its one request in flight is guarded by its mutex; answers
// come on the IO looper.
namespace {

constexpr char kPullPath[] = "/v3/config/pull";
constexpr char kReportPath[] = "/v1/event/report";
constexpr uint64_t kTimeoutMs = 5000;

void LogNoHostOnce() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    KLOG(1) << "remote config: no host in the network settings, nothing sent";
  }
}

}  // namespace

ConfigHosts ConfigHostsFromSettings() {
  const kevda::utils::NetSettings settings = kevda::utils::GetNetSettings();
  return {settings.remote_config.production_host,
          settings.remote_config.test_host,
          settings.remote_config.pre_release_host};
}

QuarneNetworkImpl::QuarneNetworkImpl()
    : QuarneNetworkImpl(ConfigHostsFromSettings()) {}

QuarneNetworkImpl::QuarneNetworkImpl(ConfigHosts hosts)
    : hosts_(std::move(hosts)) {}

QuarneNetworkImpl::~QuarneNetworkImpl() {
  std::shared_ptr<base::net::HttpClient> client;
  {
    std::lock_guard lock(mutex_);
    client = std::move(client_);
  }
  // The client calls this delegate until cancelled.
  if (client)
    client->Cancel();
}

std::string QuarneNetworkImpl::GetHost(int32_t host_environment) {
  if (host_environment == 1)
    return hosts_.develop;
  if (host_environment == 2)
    return hosts_.pre_release;
  return hosts_.release;
}

void QuarneNetworkImpl::Request(
    int32_t host_environment,
    int32_t,
    const std::map<std::string, std::string>&,
    const std::map<std::string, std::string>&,
    const std::string& body,
    const std::string& key,
    std::weak_ptr<kestrand::INetworkCallback> callback) {
  Start(host_environment, kPullPath, body, key, std::move(callback));
}

void QuarneNetworkImpl::ReportRequest(
    int32_t host_environment,
    int32_t,
    const std::map<std::string, std::string>&,
    const std::map<std::string, std::string>&,
    const std::string& body,
    std::weak_ptr<kestrand::INetworkCallback> callback) {
  Start(host_environment, kReportPath, body, "", std::move(callback));
}

void QuarneNetworkImpl::Start(
    int32_t host_environment,
    const std::string& path,
    const std::string& body,
    const std::string& key,
    std::weak_ptr<kestrand::INetworkCallback> callback) {
  // Sizes only: the envelope is sealed, but nothing of a pull is logged.
  KLOG(6) << "payload: " << body.size() << " bytes";
  std::shared_ptr<kestrand::INetworkCallback> caller = callback.lock();
  if (!caller)
    return;  // nobody to answer; the call in flight is not touched
  {
    std::lock_guard lock(mutex_);
    if (in_flight_) {
      KLOG(6) << "callback has value, skip current reques";
      // Refused alone: the call in flight keeps its callback.
    } else {
      in_flight_ = true;
      pending_ = callback;
      pending_key_ = key;
      cancelled_.store(false);
      caller.reset();
    }
  }
  if (caller) {
    caller->OnFail({kestrand::kNetworkRefused, ""});
    return;
  }
  const std::string host = GetHost(host_environment);
  if (host.empty()) {
    LogNoHostOnce();
    Reply(kestrand::kNetworkNotConfigured, "");
    return;
  }
  SendRequest(host, path, body);
}

bool QuarneNetworkImpl::SendRequest(const std::string& host,
                                    const std::string& path,
                                    const std::string& body) {
  auto request = base::net::CreateHttpRequest(
      host + path, base::net::HttpMethod::kPost, true);
  if (!request) {
    KLOG(1) << "create req error";
    std::lock_guard lock(mutex_);
    pending_.reset();
    pending_key_.clear();
    in_flight_ = false;
    return false;
  }
  request->SetConnectTimeout(kTimeoutMs);
  request->SetReadTimeout(kTimeoutMs);
  request->SetHttpsOnly(true);
  // An API request: the server's own answer or nothing.
  request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
  request->AddHeader("Content-Type", "application/json");
  request->SetBody(body);
  std::shared_ptr<base::net::HttpClient> client;
  {
    std::lock_guard lock(mutex_);
    if (!client_) {
      client_ = base::net::CreateHttpClient(
          base::threading::LooperThread::IOLooper(), this, nullptr);
    }
    client = client_;
  }
  if (!client || !client->Execute(std::move(request))) {
    Reply(kestrand::kNetworkFailed, "");
    return false;
  }
  return true;
}

void QuarneNetworkImpl::OnComplete(base::net::HttpClient*,
                                   base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  std::string body;
  if (base::net::ByteBuffer bytes = response->TakeBody())
    body.assign(bytes->begin(), bytes->end());
  if (body.empty()) {
    KLOG(6) << "发送网络请求失败！请检查网络连接，或是否声明网络请求权限！";
    Reply(kestrand::kNetworkFailed, "");
    return;
  }
  if (cancelled_.load()) {
    KLOG(6) << "Request was cancelled, url: " << response->GetUrl();
    return;
  }
  const int32_t code = NetworkCodeToKestrandCode(status);
  Reply(code, code == 0 ? std::move(body) : std::string());
}

int32_t QuarneNetworkImpl::NetworkCodeToKestrandCode(int32_t status) {
  if (status == 200)
    return 0;
  KLOG(6) << "error_code" << status;
  return kestrand::kNetworkFailed;
}

void QuarneNetworkImpl::Reply(int32_t code, std::string body) {
  std::shared_ptr<kestrand::INetworkCallback> callback;
  std::string key;
  {
    std::lock_guard lock(mutex_);
    if (!in_flight_)
      return;
    callback = pending_.lock();
    key = std::move(pending_key_);
    pending_.reset();
    pending_key_.clear();
    in_flight_ = false;
  }
  if (!callback)
    return;
  if (code == 0)
    callback->OnSuccess(std::move(body), std::move(key));
  else
    callback->OnFail({code, ""});
}

void QuarneNetworkImpl::CancelRequest() {
  cancelled_.exchange(true);
  std::shared_ptr<base::net::HttpClient> client;
  {
    std::lock_guard lock(mutex_);
    pending_.reset();
    pending_key_.clear();
    in_flight_ = false;
    client = std::move(client_);
  }
  KLOG(6) << "cancle, stop http client";
  if (client)
    client->Cancel();
}

}  // namespace kevda::dynamic_resource
