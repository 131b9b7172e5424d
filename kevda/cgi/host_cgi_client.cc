/*
 * Holds the requests of one host in a running and a waiting queue and moves them from the second
 * to the first as the limit allows. Request() files a request, TryStart() wakes an idle host, and
 * each completion or cancellation frees a place and tries to fill it. When nothing runs and
 * nothing could start, the host turns idle and tells its delegate. The queues hold plain pointers,
 * so a request must be cancelled or completed here before its owner destroys it.
 */
#include "kevda/cgi/host_cgi_client.h"

#include <algorithm>

#include "base/log/log_writer.h"
#include "kevda/cgi/cgi_request_impl.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

namespace {

constexpr char kDefaultLimitKey[] =
    "infra.network.max_concurrent_request_in_host_default_switch";
constexpr char kQuicLimitKey[] =
    "infra.network.max_concurrent_request_in_host_quic_switch";

}  // namespace

uint32_t ReadCappedConfigInt(const std::string& key,
                             uint32_t fallback,
                             uint32_t cap) {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return std::min(fallback, cap);
  // Only the low 32 bits count: -1 becomes 4294967295 and is cut to the cap, while 4294967298
  // becomes 2. Zero stays zero.
  const auto value = static_cast<uint32_t>(
      static_cast<uint64_t>(config->GetInt64(key, fallback)));
  return std::min(value, cap);
}

HostCGIClient::HostCGIClient(const std::string& host) : host_(host) {
  util::networkinfo::AddNetworkListener(this);
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    config->AddConfigChangeListener(kDefaultLimitKey, this);
    config->AddConfigChangeListener(kQuicLimitKey, this);
  }
  // Read after registering, so that a change arriving in between is not missed.
  ReadLimits();
}

HostCGIClient::~HostCGIClient() {
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    config->RemoveConfigChangeListener(kDefaultLimitKey, this);
    config->RemoveConfigChangeListener(kQuicLimitKey, this);
  }
  util::networkinfo::RemoveNetworkListener(this);
}

// Each constant is both fallback and cap, so configuration can lower a limit but not raise it.
void HostCGIClient::ReadLimits() {
  default_limit_ =
      ReadCappedConfigInt(kDefaultLimitKey, kDefaultLimit, kDefaultLimit);
  quic_limit_ = ReadCappedConfigInt(kQuicLimitKey, kQuicLimit, kQuicLimit);
}

// May be lower than the number already running. Nothing is stopped then; the surplus drains as
// requests complete.
uint32_t HostCGIClient::CurrentLimit() const {
  if (!success_seen_.load(std::memory_order_relaxed))
    return 1;
  return last_reply_http3_ ? quic_limit_ : default_limit_;
}

bool HostCGIClient::IsRunning() const {
  return state_.IsState(kRunning);
}

// False when no request could start, because none waits or the limit is reached; the state is then
// left as it was.
bool HostCGIClient::TryStart() {
  CHECK_ON_LOOPER(checker_, "TryStart");
  if (!StartWaitingRequests())
    return false;
  SetRunning();
  return true;
}

void HostCGIClient::SetDelegate(IHostCGIClientDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  if (!delegate) {
    KLOG(1) << "cgi_queue_log "
            << "wrong set call";
    return;
  }
  delegate_ = delegate;
}

void HostCGIClient::RemoveDelegate(IHostCGIClientDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "RemoveDelegate");
  if (!delegate || delegate != delegate_) {
    KLOG(1) << "cgi_queue_log "
            << "wrong remove call";
  }
  delegate_ = nullptr;
}

// A high priority request goes before the first normal one, so behind earlier high ones: h1 n1 n2
// plus h2 gives h1 h2 n1 n2. With no normal one waiting it lands at the end. The length recorded
// counts the request itself.
void HostCGIClient::Enqueue(CGIRequestImpl* request) {
  if (request->IsHighPriority()) {
    auto it = std::find_if(
        waiting_queue_.begin(), waiting_queue_.end(),
        [](CGIRequestImpl* queued) { return !queued->IsHighPriority(); });
    waiting_queue_.insert(it, request);
  } else {
    waiting_queue_.push_back(request);
  }
  request->SetWaitingQueueLength(waiting_queue_.size());
}

bool HostCGIClient::StartWaitingRequests() {
  bool started = false;
  // Limit and queues are read anew on each pass, since Start() may re-enter and change them. A
  // limit of 0 starts nothing.
  while (running_queue_.size() < CurrentLimit() && !waiting_queue_.empty()) {
    CGIRequestImpl* request = waiting_queue_.front();
    running_queue_.push_back(request);
    waiting_queue_.erase(waiting_queue_.begin());
    started = true;
    // Last: a request that fails at once re-enters this client through the
    // service, which must find the queues in order.
    request->Start();
  }
  return started;
}

// Looks at the running queue only. Callers come here after a start attempt that started nothing,
// or after emptying both queues.
void HostCGIClient::CheckIdle() {
  if (!running_queue_.empty())
    return;
  if (state_.SetStateIfDifferent(kIdle) && delegate_)
    delegate_->OnHostStateChanged(host_, kIdle);
}

void HostCGIClient::SetRunning() {
  if (state_.SetStateIfDifferent(kRunning) && delegate_)
    delegate_->OnHostStateChanged(host_, kRunning);
}

void HostCGIClient::Request(CGIRequestImpl* request) {
  CHECK_ON_LOOPER(checker_, "Request");
  if (FindRequest(request->GetRequestId())) {
    // A request whose URL was never set says so.
    const char* url = request->GetUrl();
    KLOG(1) << "cgi_queue_log "
            << "request already in host cgi client:"
            << (url && *url ? url : "nullptr");
    return;
  }
  request->SetState(kCGIRequestQueued);
  Enqueue(request);
  // An idle host only keeps the request; it waits for TryStart().
  if (state_.IsState(kRunning))
    StartWaitingRequests();
  // Armed whether or not the request could start, so time spent waiting counts towards the total.
  request->StartTotalTimeoutTimer();
}

void HostCGIClient::OnRequestComplete(CGIRequestImpl* request,
                                      const CGIResponseMsg& record) {
  CHECK_ON_LOOPER(checker_, "OnRequestComplete");
  // Both facts are updated before the next start, which depends on them. Only a 200 lifts the
  // limit of 1, but any reply sets the transport: after a 404 without HTTP/3 the limit falls from
  // 15 to 5.
  if (record.status_code == 200)
    success_seen_.store(true, std::memory_order_relaxed);
  last_reply_http3_ = record.uses_http3;
  auto it = std::find(running_queue_.begin(), running_queue_.end(), request);
  if (it != running_queue_.end())
    running_queue_.erase(it);
  if (!StartWaitingRequests())
    CheckIdle();
}

CGIRequestImpl* HostCGIClient::FindRequest(const std::string& request_id) {
  CHECK_ON_LOOPER(checker_, "FindRequest");
  for (auto* queue : {&running_queue_, &waiting_queue_}) {
    for (CGIRequestImpl* request : *queue) {
      if (request->GetRequestId() == request_id)
        return request;
    }
  }
  return nullptr;
}

bool HostCGIClient::Cancel(CGIRequestImpl* request) {
  CHECK_ON_LOOPER(checker_, "Cancel");
  auto running =
      std::find(running_queue_.begin(), running_queue_.end(), request);
  if (running != running_queue_.end()) {
    running_queue_.erase(running);
    // Only a running request was started, so only it needs releasing; a waiting one just leaves
    // the queue.
    request->Release();
  } else {
    auto waiting =
        std::find(waiting_queue_.begin(), waiting_queue_.end(), request);
    if (waiting == waiting_queue_.end())
      return false;
    waiting_queue_.erase(waiting);
  }
  // An idle host must not start requests because one of them was cancelled.
  if (state_.IsState(kRunning) && !StartWaitingRequests())
    CheckIdle();
  return true;
}

void HostCGIClient::CancelAll() {
  CHECK_ON_LOOPER(checker_, "CancelAll");
  while (!running_queue_.empty()) {
    CGIRequestImpl* request = running_queue_.front();
    // Taken out before Release(), so that a call back into this client no longer finds it.
    running_queue_.erase(running_queue_.begin());
    request->Release();
  }
  waiting_queue_.clear();
  CheckIdle();
}

void HostCGIClient::CancelWhenAccountChanged() {
  CHECK_ON_LOOPER(checker_, "CancelWhenAccountChanged");
  KLOG(6) << "cgi_queue_log "
          << "host:" << host_
          << " cancel when account changed,before cancel running queue:"
          << static_cast<uint64_t>(running_queue_.size())
          << "waiting_queue:" << static_cast<uint64_t>(waiting_queue_.size());
  for (auto* queue : {&running_queue_, &waiting_queue_}) {
    std::vector<CGIRequestImpl*> dropped;
    // Marked requests are collected first and released after the erase, so nothing they trigger
    // runs while the queue is being rearranged. Unmarked ones keep their order.
    std::erase_if(*queue, [&dropped](CGIRequestImpl* request) {
      if (!request->GetCancelWhenAccountChanged())
        return false;
      dropped.push_back(request);
      return true;
    });
    for (CGIRequestImpl* request : dropped) {
      request->Release();
      request->NotifyCancelledByAccountChange();
    }
  }
  if (state_.IsState(kRunning) && !StartWaitingRequests())
    CheckIdle();
}

void HostCGIClient::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  (void)info;
  // Touches only the atomic flag, as this may run off the main looper. Running requests go on; the
  // limit of 1 applies from the next start.
  success_seen_.store(false, std::memory_order_relaxed);
}

void HostCGIClient::OnConfigChanged(const std::string& key) {
  (void)key;
  // Either key rereads both limits. Nothing is started here; a new limit counts at the next start
  // attempt.
  ReadLimits();
}

}  // namespace kevda
