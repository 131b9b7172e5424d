#include "kevda/framework/mvvm/async_scope.h"

#include <algorithm>
#include <utility>

#include "base/log/log_writer.h"

namespace kevda {

BaseAsyncJob::~BaseAsyncJob() = default;

void BaseAsyncJob::AddStateListener(std::function<void(State)>) {}
void BaseAsyncJob::OnComplete(std::function<void(bool)>) {}
void BaseAsyncJob::OnCancel(std::function<void()>) {}

void BaseAsyncJob::LogNotPending(const char* operation, State state) {
  KLOG(1) << operation << "() called on non-pending job: state = "
          << static_cast<int32_t>(state);
}

Subscription::~Subscription() = default;

void Subscription::SetEndAction(EndAction action) {
  if (ended_) {
    if (action)
      action(*this);
    return;
  }
  on_end_ = std::move(action);
}

void Subscription::End() {
  if (ended_)
    return;
  ended_ = true;
  // Taken out first: the action runs once and may drop what it captured.
  EndAction action = std::move(on_end_);
  on_end_ = nullptr;
  if (action)
    action(*this);
}

AsyncScope::AsyncScope() = default;

AsyncScope::~AsyncScope() {
  // An end action or a cancellation may start new work in this scope; it is
  // ended in a further round instead of being dropped while still live,
  // which would leave a subscription behind whose token points at nothing.
  while (!subscriptions_.empty() || !jobs_.empty()) {
    auto subscriptions = std::exchange(subscriptions_, {});
    for (const auto& subscription : subscriptions)
      subscription->End();
    auto jobs = std::exchange(jobs_, {});
    for (const auto& job : jobs)
      job->Cancel();
  }
}

std::shared_ptr<Subscription> AsyncScope::MakeSubscription() {
  auto subscription = std::make_shared<Subscription>();
  subscriptions_.push_back(subscription);
  return subscription;
}

void AsyncScope::AddJob(std::shared_ptr<BaseAsyncJob> job) {
  if (job)
    jobs_.push_back(std::move(job));
}

bool AsyncScope::RemoveJob(const BaseAsyncJob* job) {
  auto found = std::find_if(jobs_.begin(), jobs_.end(),
                            [job](const std::shared_ptr<BaseAsyncJob>& held) {
                              return held.get() == job;
                            });
  if (found == jobs_.end())
    return false;
  // Moved out before it is destroyed: its destruction may reach this scope.
  std::shared_ptr<BaseAsyncJob> removed = std::move(*found);
  jobs_.erase(found);
  return true;
}

}  // namespace kevda
