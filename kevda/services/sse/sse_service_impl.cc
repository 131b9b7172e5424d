/*
 * Sorts submitted requests into one queue per host and moves each through the queue's maps:
 * waiting_, then running_, then released, or canceled_ if stopped while running. Schedule is the
 * one place that starts requests, and it runs after a submission, a release or the cancel of a
 * running request. The maps are changed on the main looper without locks. Requests are taken out
 * of a map before they are destroyed, since their destruction can run callbacks.
 */
#include "kevda/services/sse/sse_service_impl.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/url/url.h"
#include "base/threading/main_looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/network/network_config_service.h"

namespace kevda::sse {

namespace {

constexpr char kMaxRunningKey[] = "sse_max_running_requests";
constexpr int64_t kDefaultMaxRunning = 12;

// Task ids are shared by all queues and start at 0. They are separate from the scope's request
// ids, which start at 1, so the two numbers in the log differ for one request.
uint64_t NextTaskId() {
  // Main looper only.
  static uint64_t next = 0;
  return next++;
}

}  // namespace

SSEService* QuerySSEService() {
  return QueryCoreServiceAs<SSEService>(14);
}

void RegisterSSEServices() {
  RegisterService<SSEService, SSEServiceImpl>();
}

// --- SSETaskQueue ------------------------------------------------------------

SSETaskQueue::SSETaskQueue(std::string host,
                           SSETaskQueueStatusListener* listener)
    : host_(std::move(host)), status_listener_(listener) {
  // Without a config service the queue keeps the initial value of max_running_ and registers
  // nothing; listening_ records which case applied, for the destructor.
  if (NetworkConfigService* config = QueryNetworkConfigService()) {
    LoadMaxRunning();
    config->AddConfigChangeListener(kMaxRunningKey, this);
    listening_ = true;
  }
}

SSETaskQueue::~SSETaskQueue() {
  if (listening_) {
    // Queried again rather than kept from the constructor, as the config service may be gone by
    // now.
    if (NetworkConfigService* config = QueryNetworkConfigService())
      config->RemoveConfigChangeListener(kMaxRunningKey, this);
  }
}

void SSETaskQueue::LoadMaxRunning() {
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config)
    return;
  max_running_ = config->GetInt64(kMaxRunningKey, kDefaultMaxRunning);
  KLOG(6) << this
          << " max running concurrency requests: " << max_running_.load();
}

void SSETaskQueue::OnConfigChanged(const std::string& key) {
  (void)key;
  // Only the stored limit changes here. A lower one stops no running request; Schedule just starts
  // none until enough have ended.
  LoadMaxRunning();
}

void SSETaskQueue::Submit(std::unique_ptr<ISSERequest> request,
                          std::shared_ptr<base::CancellationToken> token) {
  const uint64_t id = NextTaskId();
  KLOG(6) << "request: " << id << " " << request->GetUrl();
  // Stored before the token hears of it: a token cancelled already runs the
  // callback at once, and must find the request to drop it.
  waiting_[id] = std::move(request);
  if (token) {
    token->RegisterCancelCallback([weak = weak_from_this(), id] {
      if (auto self = weak.lock())
        self->Cancel(id);
    });
  }
  // The id is missing if the token was already cancelled and its callback dropped the request;
  // then there is nothing new to start.
  if (waiting_.count(id))
    Schedule();
}

void SSETaskQueue::Schedule() {
  // With a limit of 12, 12 running and 3 waiting, the loop is skipped and the status is kWaiting.
  // When one ends, 11 are running, so one more starts and 2 still wait.
  while (running_.size() < static_cast<uint64_t>(max_running_.load())) {
    if (waiting_.empty()) {
      UpdateStatus(running_.empty() ? kIdle : kRunning);
      return;
    }
    ExecuteNext();
  }
  // Reached when the limit allows no more starts. kIdle is possible here too, with a limit of 0
  // and both maps empty.
  UpdateStatus(!waiting_.empty()   ? kWaiting
               : !running_.empty() ? kRunning
                                   : kIdle);
}

void SSETaskQueue::UpdateStatus(Status status) {
  // Schedule reports a status on every pass, so repeats are filtered here and the listener hears
  // only changes.
  if (status == status_)
    return;
  const Status old = status_;
  status_ = status;
  if (status_listener_)
    status_listener_->OnStatusChanged(host_, old, status);
}

void SSETaskQueue::ExecuteNext() {
  // Moves the map node itself, so the request stays at the same address and the raw pointer below
  // remains valid.
  auto node = waiting_.extract(waiting_.begin());
  const uint64_t id = node.key();
  KLOG(6) << "id:" << id << " " << host_
          << " request: " << node.mapped()->GetUrl();
  ISSERequest* request = node.mapped().get();
  // Entered in running_ before Execute, so that the request already counts against the limit and
  // its completion can find it.
  running_.insert(std::move(node));
  request->Execute([weak = weak_from_this(), id] {
    if (auto self = weak.lock())
      self->OnComplete(id);
  });
}

void SSETaskQueue::OnComplete(uint64_t task_id) {
  KLOG(6) << this << " request id: " << task_id << " completed";
  // Posted because the request itself makes this call: releasing it here would destroy it while
  // its own callback is still on the stack.
  base::threading::PostToMainLooper(
      FROM_HERE, weak_from_this(),
      [task_id](SSETaskQueue* self) { self->ReleaseRunningRequest(task_id); });
}

void SSETaskQueue::ReleaseRunningRequest(uint64_t task_id) {
  auto it = running_.find(task_id);
  if (it != running_.end()) {
    KLOG(6) << this << " release request: " << task_id
            << " from running queue:" << it->second->GetUrl();
    auto request = std::move(it->second);
    running_.erase(it);
    request.reset();
  } else {
    // Happens when a request was cancelled after its completion was posted; Cancel has already
    // removed it from running_.
    KLOG(1) << this
            << " request not found in running queue, request_id: " << task_id;
  }
  Schedule();
}

void SSETaskQueue::Cancel(uint64_t task_id) {
  if (auto it = waiting_.find(task_id); it != waiting_.end()) {
    KLOG(6) << this << " cancel request: " << task_id
            << " from waiting queue: url: " << it->second->GetUrl();
    // The local destroys the request on return, after its entry is gone. No Schedule is needed, as
    // a waiting request held no running slot.
    auto request = std::move(it->second);
    waiting_.erase(it);
    return;
  }
  if (auto it = running_.find(task_id); it != running_.end()) {
    KLOG(6) << this << " cancel request: " << task_id
            << " from running queue url: " << it->second->GetUrl();
    it->second->Cancel();
    // Kept until a later turn, so that a cancel made from inside one of the request's own
    // callbacks does not destroy it there.
    canceled_[task_id] = std::move(it->second);
    running_.erase(it);
    // The slot is free by now: with a limit of 1, A running and B waiting, cancelling A starts B
    // in this same call.
    Schedule();
    PurgeCanceledRequests();
    return;
  }
  KLOG(1) << this << " cancel request: " << task_id << " failed";
}

void SSETaskQueue::PurgeCanceledRequests() {
  base::threading::PostToMainLooper(
      FROM_HERE, weak_from_this(), [](SSETaskQueue* self) {
        // Takes everything cancelled so far, so a second posted purge may find nothing left.
        auto canceled = std::move(self->canceled_);
        self->canceled_.clear();
      });
}

void SSETaskQueue::Close() {
  KLOG(6) << this << " close";
  // The listener is the service, held as a raw pointer; clearing it ensures a queue kept alive a
  // little longer never calls it.
  status_listener_ = nullptr;
  // The maps are emptied first and the requests destroyed on return, so callbacks run by their
  // destruction see an empty queue.
  auto waiting = std::move(waiting_);
  auto running = std::move(running_);
  auto canceled = std::move(canceled_);
  waiting_.clear();
  running_.clear();
  canceled_.clear();
}

// --- SSEServiceImpl ----------------------------------------------------------

SSEServiceImpl::~SSEServiceImpl() = default;

void SSEServiceImpl::OnInit() {
  request_default_config_.reset(new SSERequestDefaultConfig(/*follow=*/true));
}

void SSEServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  auto queues = std::move(queues_);
  queues_.clear();
  for (auto& [host, queue] : queues)
    queue->Close();
}

void SSEServiceImpl::Submit(
    std::unique_ptr<ISSERequest> request,
    std::function<void(std::unique_ptr<ISSERequest>)> rejected,
    std::shared_ptr<base::CancellationToken> token) {
  CHECK_ON_LOOPER(checker_, "Submit");
  if (!request) {
    if (rejected)
      rejected(nullptr);
    return;
  }
  std::string host;
  if (auto url = base::net::URL::From(request->GetUrl()))
    host = url->host();
  // A URL that does not parse also ends here with an empty host. Through a scope, such a request
  // completes with (-500, -503).
  if (host.empty()) {
    KLOG(1) << this << "host is empty";
    if (rejected)
      rejected(std::move(request));
    return;
  }
  // The lookup inserts a null entry for a new host, which is filled just below. A queue then stays
  // until OnUnInit, even when idle.
  auto& queue = queues_[host];
  if (!queue) {
    queue = std::make_shared<SSETaskQueue>(host, this);
    KLOG(6) << this << " create new task queue for " << host
            << " queue: " << queue.get();
  }
  queue->Submit(std::move(request), std::move(token));
}

void SSEServiceImpl::OnStatusChanged(const std::string& host,
                                     int32_t old_status,
                                     int32_t new_status) {
  KLOG(6) << host << " old_status: " << old_status
          << ", new_status: " << new_status;
}

}  // namespace kevda::sse
