#include "base/net/dns/dns_request.h"

#include <utility>

namespace base::net {

DnsRequest::DnsRequest(const std::string& host,
                       int port,
                       uint64_t timeout_ms,
                       std::shared_ptr<threading::Looper> looper,
                       const std::string& tag,
                       bool use_cache,
                       bool update_cache,
                       bool allow_report)
    : host_(host),
      port_(port),
      timeout_ms_(timeout_ms),
      tag_(tag),
      use_cache_(use_cache),
      update_cache_(update_cache),
      allow_report_(allow_report),
      looper_(std::move(looper)) {}

DnsRequest::~DnsRequest() = default;

std::shared_ptr<threading::Looper> DnsRequest::looper() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return looper_;
}

void DnsRequest::SetCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_)
    return;
  callback_ = std::move(callback);
}

void DnsRequest::Cancel() {
  Callback callback;
  std::shared_ptr<threading::Looper> looper;
  threading::Looper::TaskId timeout_task = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
      return;
    done_ = true;
    cancelled_ = true;
    callback = std::move(callback_);
    callback_ = nullptr;
    looper = looper_;
    timeout_task = timeout_task_;
    timeout_task_ = 0;
  }
  if (looper && timeout_task)
    looper->CancelTask(timeout_task);
  if (!callback)
    return;
  // What the callback holds is freed where it would have run.
  if (looper && !looper->IsCurrent()) {
    looper->PostTask(FROM_HERE, [callback = std::move(callback)]() mutable {
      callback = nullptr;
    });
  }
}

bool DnsRequest::IsCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool DnsRequest::IsDone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

bool DnsRequest::IsAbandoned() const {
  std::shared_ptr<const DnsRequest> parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
      return true;
    if (!has_parent_)
      return false;
    parent = parent_.lock();
  }
  // A parent that is gone cannot be waited for either.
  return !parent || parent->IsAbandoned();
}

void DnsRequest::SetParent(std::weak_ptr<const DnsRequest> parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  has_parent_ = !parent.expired();
  parent_ = std::move(parent);
}

void DnsRequest::SetLooperIfEmpty(std::shared_ptr<threading::Looper> looper) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!looper_)
    looper_ = std::move(looper);
}

void DnsRequest::SetTimeoutTask(threading::Looper::TaskId id) {
  std::shared_ptr<threading::Looper> looper;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done_) {
      timeout_task_ = id;
      return;
    }
    looper = looper_;
  }
  // Answered or cancelled while the time-out was being armed.
  if (looper)
    looper->CancelTask(id);
}

bool DnsRequest::Complete(DnsResult& result) {
  Callback callback;
  std::shared_ptr<threading::Looper> looper;
  threading::Looper::TaskId timeout_task = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
      return false;
    done_ = true;
    callback = std::move(callback_);
    callback_ = nullptr;
    looper = looper_;
    timeout_task = timeout_task_;
    timeout_task_ = 0;
  }
  if (looper && timeout_task)
    looper->CancelTask(timeout_task);
  if (callback)
    callback(result);
  return true;
}

std::shared_ptr<DnsRequest> CreateDnsRequest(
    const std::string& host,
    int port,
    uint64_t timeout_ms,
    std::shared_ptr<threading::Looper> looper,
    const std::string& tag,
    bool use_cache,
    bool update_cache,
    bool allow_report) {
  return std::make_shared<DnsRequest>(host, port, timeout_ms, std::move(looper),
                                      tag, use_cache, update_cache,
                                      allow_report);
}

}  // namespace base::net
