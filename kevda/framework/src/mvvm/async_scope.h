// The owner of an object's pending work. A view model (or any other owner)
// keeps one AsyncScope; everything it subscribed to through the scope and
// every asynchronous job it started there ends when the scope ends, so no
// callback can reach the owner after it is gone.
//
// Used on one thread; takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kevda {

// One asynchronous call as its scope sees it. The concrete jobs carry the
// call's result; the scope only ever cancels them.
class BaseAsyncJob {
 public:
  BaseAsyncJob() = default;
  BaseAsyncJob(const BaseAsyncJob&) = delete;
  BaseAsyncJob& operator=(const BaseAsyncJob&) = delete;
  virtual ~BaseAsyncJob();

  // Cancels the call when it is still pending; otherwise only logs.
  virtual void Cancel() = 0;
};

// Ties one subscription to a scope. Its address, as an unsigned 64-bit
// number, is the subscriber token of whatever was subscribed through it.
class Subscription {
 public:
  using EndAction = std::function<void(Subscription&)>;

  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Stores what to do when the scope ends; runs it at once (and stores
  // nothing) when the subscription has ended already.
  void SetEndAction(EndAction action);

  bool ended() const { return ended_; }
  uint64_t token() const {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
  }

 private:
  friend class AsyncScope;

  // Marks the subscription ended and runs its end action once.
  void End();

  bool ended_ = false;
  EndAction on_end_;
};

class AsyncScope {
 public:
  AsyncScope();
  AsyncScope(const AsyncScope&) = delete;
  AsyncScope& operator=(const AsyncScope&) = delete;
  // Ends the scope: first every subscription that has not ended, in the
  // order they were made, then Cancel on every job, in the order they were
  // added. Subscriptions and jobs that those steps add to the scope are
  // ended the same way before the scope is gone.
  ~AsyncScope();

  // A new subscription held by this scope.
  std::shared_ptr<Subscription> MakeSubscription();

  // Holds `job` until it is removed or the scope ends.
  void AddJob(std::shared_ptr<BaseAsyncJob> job);
  // Lets a job go that no longer needs cancelling (it completed). False when
  // the scope does not hold it.
  bool RemoveJob(const BaseAsyncJob* job);

  size_t subscription_count() const { return subscriptions_.size(); }
  size_t job_count() const { return jobs_.size(); }

 private:
  std::vector<std::shared_ptr<BaseAsyncJob>> jobs_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace kevda
