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
#include <optional>
#include <utility>
#include <vector>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/result.h"

namespace kevda {

// One asynchronous call as its scope sees it. A job leaves kPending once;
// its other states are final.
class BaseAsyncJob {
 public:
  enum class State : int32_t {
    kPending = 0,
    kFailed = 1,
    kSucceeded = 2,
    kCancelled = 3,
  };

  BaseAsyncJob() = default;
  BaseAsyncJob(const BaseAsyncJob&) = delete;
  BaseAsyncJob& operator=(const BaseAsyncJob&) = delete;
  virtual ~BaseAsyncJob();

  // Cancels the call when it is still pending; otherwise only logs.
  virtual void Cancel() = 0;
  // `listener` runs once with the state the job leaves kPending for; at once
  // when it has left it already. A job that only cancels (it tracks no
  // state) drops these three without calling them.
  virtual void AddStateListener(std::function<void(State)> listener);
  // `callback` runs once with true on success and false on failure, never
  // for a cancelled job.
  virtual void OnComplete(std::function<void(bool)> callback);
  // `callback` runs once when the job is cancelled, never otherwise.
  virtual void OnCancel(std::function<void()> callback);

 protected:
  // "<operation>() called on non-pending job: state = <state>" at level 1.
  static void LogNotPending(const char* operation, State state);
};

// The caller's handle on one asynchronous call with result R or error E.
// Made by AsyncScope::CreateJob and owned through shared pointers (the scope
// keeps it while it is pending). Completed, failed or cancelled once: every
// later attempt is logged and changes nothing. Listeners run synchronously on
// the thread that settles the job, state listeners before result listeners;
// a cancelled job never runs a result listener.
//
// Used on one thread, like its scope; takes no lock.
template <typename R, typename E>
class AsyncJob : public BaseAsyncJob,
                 public std::enable_shared_from_this<AsyncJob<R, E>> {
 public:
  using Outcome = Result<R, E>;

  AsyncJob() : token_(base::CancellationToken::Create()) {}

  // Handed to the call; cancelled when the job is.
  const std::shared_ptr<base::CancellationToken>& token() const {
    return token_;
  }
  State state() const { return state_; }
  // Set once the job has completed or failed.
  const std::optional<Outcome>& outcome() const { return outcome_; }

  void Cancel() override {
    if (state_ != State::kPending) {
      LogNotPending("Cancel", state_);
      return;
    }
    // Whoever listens may drop the last other owner of this job.
    std::shared_ptr<AsyncJob> keep = this->weak_from_this().lock();
    result_listeners_.clear();
    token_->Cancel();
    SetState(State::kCancelled);
  }

  void AddStateListener(std::function<void(State)> listener) override {
    if (!listener)
      return;
    if (state_ == State::kPending)
      state_listeners_.push_back(std::move(listener));
    else
      listener(state_);
  }

  void OnComplete(std::function<void(bool)> callback) override {
    if (!callback)
      return;
    AddStateListener([callback = std::move(callback)](State state) {
      if (state == State::kSucceeded || state == State::kFailed)
        callback(state == State::kSucceeded);
    });
  }

  void OnCancel(std::function<void()> callback) override {
    if (!callback)
      return;
    AddStateListener([callback = std::move(callback)](State state) {
      if (state == State::kCancelled)
        callback();
    });
  }

  void Complete(R&& value) {
    if (state_ != State::kPending) {
      LogNotPending("Complete", state_);
      return;
    }
    Settle(Outcome(std::move(value)), State::kSucceeded);
  }

  void CompleteExceptionally(E&& error) {
    if (state_ != State::kPending) {
      LogNotPending("CompleteExceptionally", state_);
      return;
    }
    Settle(Outcome(std::move(error)), State::kFailed);
  }

  // Leaves kPending for `state` and tells the state listeners, in the order
  // they were added.
  void SetState(State state) {
    if (state_ != State::kPending) {
      LogNotPending("SetState", state_);
      return;
    }
    state_ = state;
    auto listeners = std::exchange(state_listeners_, {});
    for (auto& listener : listeners)
      listener(state);
  }

  // `callback` runs with the value once the job succeeds (at once when it
  // has); never after a failure or a cancellation.
  std::shared_ptr<AsyncJob> OnResult(std::function<void(const R&)> callback) {
    if (callback) {
      AddResultListener([callback = std::move(callback)](const Outcome& o) {
        if (o.has_value())
          callback(o.value());
      });
    }
    return this->shared_from_this();
  }

  // `callback` runs with the error once the job fails (at once when it
  // has); never after a success or a cancellation.
  std::shared_ptr<AsyncJob> OnError(std::function<void(const E&)> callback) {
    if (callback) {
      AddResultListener([callback = std::move(callback)](const Outcome& o) {
        if (!o.has_value())
          callback(o.error());
      });
    }
    return this->shared_from_this();
  }

 private:
  using ResultListener = std::function<void(const Outcome&)>;

  void AddResultListener(ResultListener listener) {
    if (state_ == State::kPending)
      result_listeners_.push_back(std::move(listener));
    else if (outcome_)
      listener(*outcome_);
  }

  void Settle(Outcome outcome, State state) {
    std::shared_ptr<AsyncJob> keep = this->weak_from_this().lock();
    outcome_.emplace(std::move(outcome));
    SetState(state);
    auto listeners = std::exchange(result_listeners_, {});
    for (auto& listener : listeners)
      listener(*outcome_);
  }

  std::shared_ptr<base::CancellationToken> token_;
  State state_ = State::kPending;
  std::optional<Outcome> outcome_;
  std::vector<std::function<void(State)>> state_listeners_;
  std::vector<ResultListener> result_listeners_;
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

  // A new pending job held by this scope until it leaves kPending.
  template <typename R, typename E>
  std::shared_ptr<AsyncJob<R, E>> CreateJob() {
    auto job = std::make_shared<AsyncJob<R, E>>();
    AddJob(job);
    // The scope outlives the listener: ending the scope cancels every job it
    // still holds, which runs and drops this listener.
    job->AddStateListener(
        [this, raw = job.get()](BaseAsyncJob::State) { RemoveJob(raw); });
    return job;
  }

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
