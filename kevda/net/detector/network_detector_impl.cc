#include "kevda/net/detector/network_detector_impl.h"

#include <chrono>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda::net {

namespace {

constexpr int64_t kMinProbeIntervalMs = 10000;
constexpr int64_t kRecentFailureS = 10;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int ToInt(int64_t value) {
  if (value > INT32_MAX)
    return INT32_MAX;
  if (value < INT32_MIN)
    return INT32_MIN;
  return static_cast<int>(value);
}

base::ScopeSingletonContext g_detector_cell;

// The singleton cell holds a plain pointer; the detector itself must be
// shared (its client's events hold it weakly), so the cell owns a holder.
struct DetectorHolder {
  std::shared_ptr<NetworkDetectorImpl> detector =
      std::make_shared<NetworkDetectorImpl>();
};

void ReleaseDetector(void* cell) {
  delete TakeScopeSingleton<DetectorHolder>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

}  // namespace

NetworkDetector* NetworkDetector::GetNetworkDetectorInstance() {
  return ScopeSingletonOf<DetectorHolder>(g_detector_cell, &ReleaseDetector,
                                          [] { return new DetectorHolder(); })
      ->detector.get();
}

NetworkDetectorImpl::NetworkDetectorImpl(Options options)
    : default_probe_address_(options.probe_address.empty()
                                 ? utils::GetNetSettings().probe_url
                                 : std::move(options.probe_address)),
      looper_(options.looper ? std::move(options.looper)
                             : base::threading::LooperThread::IOLooper()),
      monotonic_ms_(options.monotonic_ms ? std::move(options.monotonic_ms)
                                         : std::function<int64_t()>(SteadyMs)),
      wall_ms_(options.wall_ms ? std::move(options.wall_ms)
                               : std::function<int64_t()>(WallMs)) {}

NetworkDetectorImpl::~NetworkDetectorImpl() {
  std::shared_ptr<base::net::HttpClient> client;
  {
    std::lock_guard lock(probe_mutex_);
    client = std::move(client_);
  }
  if (client)
    client->Cancel();
}

void NetworkDetectorImpl::Detect(
    std::weak_ptr<INetworkDetectCallback> callback) {
  NetworkDetectTask task;
  task.probe_address = default_probe_address_;
  task.report = false;
  StartDetectTask(std::move(task), std::move(callback));
}

void NetworkDetectorImpl::StartDetectTask(
    NetworkDetectTask task,
    std::weak_ptr<INetworkDetectCallback> callback) {
  bool frequent = false;
  int status = kNetworkDetectFailed;
  NetworkDetectTask current;
  {
    std::lock_guard lock(probe_mutex_);
    if (state_ == kDetecting) {
      KLOG(6) << "detecting";
      SaveCallback(std::move(callback));
      return;
    }
    task_ = std::move(task);
    // The monotonic clock: a wall clock set back must not hold probes up.
    frequent =
        probed_ && monotonic_ms_() < start_monotonic_ms_ + kMinProbeIntervalMs;
    if (frequent) {
      KLOG(4) << "frequent control";
      status = last_status_;
      current = task_;
    }
  }
  if (!frequent) {
    DoDetect(std::move(callback));
    return;
  }
  if (auto live = callback.lock())
    live->OnComplete(status, current);
}

void NetworkDetectorImpl::DoDetect(
    std::weak_ptr<INetworkDetectCallback> callback) {
  std::shared_ptr<base::net::HttpClient> refused;
  {
    std::lock_guard lock(probe_mutex_);
    if (state_ == kDetecting) {
      KLOG(6) << "detecting";
      SaveCallback(std::move(callback));
      return;
    }
    if (!client_)
      client_ = base::net::CreateHttpClient(looper_, this, nullptr);
    if (client_) {
      auto request = base::net::CreateHttpRequest(
          ProbeUrl(task_.probe_address), base::net::HttpMethod::kGet, true);
      if (request && client_->Execute(std::move(request))) {
        state_ = kDetecting;
        probed_ = true;
        start_monotonic_ms_ = monotonic_ms_();
        start_wall_ms_ = wall_ms_();
        SaveCallback(std::move(callback));
        KLOG(6) << "start request";
        return;
      }
      KLOG(3) << "request failed";
      refused = std::move(client_);
    } else {
      KLOG(3) << "create http client failed";
    }
  }
  refused.reset();
  // A caller is always answered: without a probe there is no way through.
  NetworkDetectTask task;
  {
    std::lock_guard lock(probe_mutex_);
    task = task_;
  }
  Tell({std::move(callback)}, kNetworkDetectFailed, task);
}

std::string NetworkDetectorImpl::ProbeUrl(const std::string& address) {
  // A number of its own per probe keeps caches on the way from answering.
  const std::string r =
      "r=" + std::to_string(wall_ms_()) + "_" + std::to_string(++probe_count_);
  return address + (address.find('?') == std::string::npos ? "?" : "&") + r;
}

void NetworkDetectorImpl::SaveCallback(
    std::weak_ptr<INetworkDetectCallback> callback) {
  std::lock_guard lock(probe_mutex_);
  callbacks_.push_back(std::move(callback));
  KLOG(6) << "SaveCallback = " << callbacks_.size();
}

void NetworkDetectorImpl::RemoveCallback(INetworkDetectCallback* callback) {
  std::lock_guard lock(probe_mutex_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    auto live = it->lock();
    if (live && live.get() == callback) {
      callbacks_.erase(it);
      return;
    }
  }
}

void NetworkDetectorImpl::OnResponseHeaders(base::net::HttpClient*,
                                            base::net::HttpResponse*) {
  int64_t start = 0;
  {
    std::lock_guard lock(probe_mutex_);
    start = start_monotonic_ms_;
  }
  header_time_ms_ = monotonic_ms_() - start;
  KLOG(6) << "header time = " << header_time_ms_;
}

void NetworkDetectorImpl::OnComplete(base::net::HttpClient*,
                                     base::net::HttpResponse* response) {
  const int http_status = response->GetStatusCode();
  int64_t total_ms = 0;
  bool report = false;
  {
    std::lock_guard lock(probe_mutex_);
    total_ms = monotonic_ms_() - start_monotonic_ms_;
    report = task_.report;
  }
  KLOG(6) << "rtt = " << total_ms << ";status_code " << http_status;
  const int status =
      http_status == 200 ? kNetworkDetectReachable : kNetworkDetectFailed;
  if (report) {
    const base::net::Connection::Statistics& statistics =
        response->GetStatistics();
    KLOG(6) << "tcp connect = " << statistics.connect_cost_ms;
    std::string body;
    while (base::net::ByteBuffer piece = response->TakeBody())
      body.append(piece->begin(), piece->end());
    std::lock_guard lock(probe_mutex_);
    NetworkDetectTask& t = task_;
    t.response_headers = response->GetHeaders();
    t.response_body = std::move(body);
    t.reserved1 = 0;
    t.reserved2 = 0;
    t.remote_host = statistics.host;
    t.remote_ip = statistics.ip;
    t.dns_cost_ms = ToInt(static_cast<int64_t>(statistics.dns_cost_ms));
    t.tcp_connect_ms = ToInt(static_cast<int64_t>(statistics.connect_cost_ms));
    t.total_time_ms = ToInt(total_ms);
    t.start_time_s = ToInt(start_wall_ms_ / 1000);
    t.header_time_ms = ToInt(header_time_ms_);
    t.body_time_ms =
        header_time_ms_ >= 0 ? ToInt(total_ms - header_time_ms_) : -1;
    t.http_status = http_status;
  } else if (status != kNetworkDetectReachable) {
    KLOG(6) << "no need report task result!";
    std::string host = response->GetHost();
    if (host.empty()) {
      std::string address;
      {
        std::lock_guard lock(probe_mutex_);
        address = task_.probe_address;
      }
      if (auto url = base::net::URL::From(address))
        host = url->host();
    }
    markHostFailed(host);
  }
  // The next probe's headers are its own.
  header_time_ms_ = -1;

  std::vector<std::weak_ptr<INetworkDetectCallback>> callbacks;
  NetworkDetectTask task;
  {
    std::lock_guard lock(probe_mutex_);
    state_ = kIdle;
    callbacks.swap(callbacks_);
    task = task_;
    last_status_ = status;
  }
  KLOG(6) << "back_up_callback_list size = " << callbacks.size();
  Tell(std::move(callbacks), status, task);
}

void NetworkDetectorImpl::Tell(
    std::vector<std::weak_ptr<INetworkDetectCallback>> callbacks,
    int status,
    const NetworkDetectTask& task) {
  for (const auto& weak : callbacks) {
    std::shared_ptr<INetworkDetectCallback> callback = weak.lock();
    if (!callback)
      continue;
    std::shared_ptr<base::threading::Looper> looper = callback->GetLooper();
    if (!looper)
      continue;
    looper->PostTask(FROM_HERE, [callback, status, task] {
      NetworkDetectTask own = task;
      callback->OnComplete(status, own);
    });
  }
}

void NetworkDetectorImpl::markHostFailed(const std::string& host) {
  std::lock_guard lock(host_mutex_);
  failed_hosts_[host] = wall_ms_() / 1000;
  KLOG(6) << "mark host failed, host = " << host;
}

bool NetworkDetectorImpl::MultipleHostDisableRecent() {
  std::lock_guard lock(host_mutex_);
  const int64_t now = wall_ms_() / 1000;
  int count = 0;
  for (const auto& [host, time] : failed_hosts_) {
    if (now - time < kRecentFailureS)
      ++count;
  }
  KLOG(6) << "In the last 10 seconds, " << count << " domain failed to connect";
  return count > 1;
}

}  // namespace kevda::net
