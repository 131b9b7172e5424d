// One-shot futures: a value (or a failure) handed from the code that produces
// it to a continuation that runs on a chosen looper.
//
// The shared state is a base::future::FutureClient<T>. A Promise<T> is its
// setting side, a Future<T> its reading side; both share the state, and the
// state lives as long as either (or a future scope) holds it. It completes
// once, by the first of:
//   SetValue            state kFulfilled, with the value;
//   SetException        state kFailed, with a FutureExecption;
//   the time-out        state kTimeout, with the time-out value when one was
//                       set, else with FutureExecption "Future call timeout!";
//   Cancel              state kCancelled; callbacks are dropped unrun.
// Later completions are refused (they return false).
//
// Then(looper, f) runs `f` once, as a task on `looper`, after completion. `f`
// takes either the value (const T&), and then runs only when there is one, or
// the completed Future<T>, and then runs whatever the outcome. Releasing the
// last reference to an unfinished state drops its continuations unrun and
// stops its time-out. Completion callbacks (AddCompletionCallback) run on the
// thread that completes the state: the setter's, or the library's time-out
// thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/threading/empty_mutex.h"
#include "base/threading/looper.h"

namespace base::threading {
template <typename T>
class Future;
}  // namespace base::threading

namespace base::future {

enum class FutureState : int {
  kPending = 0,
  kFulfilled = 1,
  kCancelled = 2,
  kTimeout = 3,
  kFailed = 4,
};

inline constexpr char kFutureTimeoutMessage[] = "Future call timeout!";

// The failure a future completes with; never thrown by this library.
class FutureExecption : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace internal {

// Runs `fire` after `delay_ms` on the library's time-out thread. Returns a
// handle for CancelTimeout.
uint64_t ScheduleTimeout(uint64_t delay_ms, OnceClosure fire);
void CancelTimeout(uint64_t handle);

// Reports a continuation that could not be attached.
void ReportThenFailure(const char* message);

}  // namespace internal

template <typename T>
class FutureClient : public std::enable_shared_from_this<FutureClient<T>> {
 public:
  using CompletionCallback =
      std::function<void(const threading::Future<T>&, FutureState)>;

  // A state must be owned by a shared_ptr: completion hands it on.
  static std::shared_ptr<FutureClient> Create() {
    return std::make_shared<FutureClient>();
  }

  FutureClient() = default;
  FutureClient(const FutureClient&) = delete;
  FutureClient& operator=(const FutureClient&) = delete;
  ~FutureClient() {
    if (timeout_handle_)
      internal::CancelTimeout(timeout_handle_);
  }

  bool SetValue(T value) {
    return Complete(FutureState::kFulfilled, std::move(value), std::nullopt);
  }
  bool SetException(FutureExecption error) {
    return Complete(FutureState::kFailed, std::nullopt, std::move(error));
  }
  // Completes as cancelled: the time-out stops and callbacks are dropped.
  bool Cancel() {
    return Complete(FutureState::kCancelled, std::nullopt, std::nullopt);
  }

  // Completes the state as timed out `ms` from now unless it completes
  // first. A second call starts the time-out over; 0 removes it. No effect
  // on a completed state.
  void SetTimeout(uint64_t ms) {
    uint64_t stale = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (state_ != FutureState::kPending)
        return;
      stale = std::exchange(timeout_handle_, 0);
      const uint64_t generation = ++timeout_generation_;
      if (ms) {
        timeout_handle_ = internal::ScheduleTimeout(
            ms, [weak = this->weak_from_this(), generation] {
              if (auto self = weak.lock()) {
                self->Complete(FutureState::kTimeout, std::nullopt,
                               std::nullopt, &generation);
              }
            });
      }
    }
    if (stale)
      internal::CancelTimeout(stale);
  }

  // The value a time-out completes with (instead of a failure).
  void SetTimeoutValue(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == FutureState::kPending)
      timeout_value_ = std::move(value);
  }

  // Runs `callback` once when the state completes (at once, on this thread,
  // when it already has); never for a cancelled state.
  void AddCompletionCallback(CompletionCallback callback) {
    AddContinuation(
        [callback = std::move(callback)](
            const std::shared_ptr<FutureClient>& client, FutureState state) {
          if (callback)
            callback(threading::Future<T>(client), state);
        });
  }

  FutureState GetState() const {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  bool IsCompleted() const { return GetState() != FutureState::kPending; }
  bool IsCancelled() const { return GetState() == FutureState::kCancelled; }
  bool HasValue() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }
  // Only when HasValue(); the value never changes once set.
  const T& GetValue() const {
    std::lock_guard<std::mutex> lock(mu_);
    return *value_;
  }
  // The failure, or null.
  const FutureExecption* GetException() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_ ? &*error_ : nullptr;
  }

  threading::Future<T> GetFuture() {
    return threading::Future<T>(this->shared_from_this());
  }

  // Attaches `f` to run on `looper` after completion (see the file comment),
  // registered in `scope`. `timeout_ms` > 0 sets the state's time-out.
  template <typename Scope, typename F>
  bool ThenImpl(Scope&& scope,
                std::shared_ptr<threading::Looper> looper,
                F&& f,
                uint64_t timeout_ms,
                const Location& from);

 private:
  using Continuation =
      OnceCallback<void(const std::shared_ptr<FutureClient>&, FutureState)>;

  // Returns false for a cancelled state (the continuation is dropped).
  bool AddContinuation(Continuation continuation) {
    FutureState state;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (state_ == FutureState::kPending) {
        continuations_.push_back(std::move(continuation));
        return true;
      }
      if (state_ == FutureState::kCancelled)
        return false;
      state = state_;
    }
    continuation(this->shared_from_this(), state);
    return true;
  }

  // `timeout_generation` is given by the time-out only: it must still be the
  // current one, and it decides the outcome itself.
  bool Complete(FutureState state,
                std::optional<T> value,
                std::optional<FutureExecption> error,
                const uint64_t* timeout_generation = nullptr) {
    std::vector<Continuation> continuations;
    uint64_t stale = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (state_ != FutureState::kPending)
        return false;
      if (timeout_generation) {
        if (*timeout_generation != timeout_generation_)
          return false;
        timeout_handle_ = 0;  // firing now
        if (timeout_value_) {
          value = std::move(timeout_value_);
        } else {
          error.emplace(kFutureTimeoutMessage);
        }
      }
      state_ = state;
      value_ = std::move(value);
      error_ = std::move(error);
      timeout_value_.reset();
      ++timeout_generation_;
      stale = std::exchange(timeout_handle_, 0);
      continuations.swap(continuations_);
    }
    if (stale)
      internal::CancelTimeout(stale);
    if (state != FutureState::kCancelled && !continuations.empty()) {
      auto self = this->shared_from_this();
      for (auto& continuation : continuations)
        continuation(self, state);
    }
    return true;
  }

  mutable std::mutex mu_;
  FutureState state_ = FutureState::kPending;
  std::optional<T> value_;
  std::optional<FutureExecption> error_;
  std::optional<T> timeout_value_;
  uint64_t timeout_handle_ = 0;
  uint64_t timeout_generation_ = 0;
  std::vector<Continuation> continuations_;
};

// A scope that guards nothing: the continuation runs whenever it is due.
struct EmptyFutureScope {
  struct Guard {
    bool Enter() const { return true; }
  };
  template <typename Client>
  Guard Track(const std::shared_ptr<Client>&) const {
    return {};
  }
};

// Holds the futures whose continuations were attached in it. CancelAll (also
// run by the destructor) cancels every one still pending: their continuations
// never run, also those already queued on their looper. With
// base::empty_mutex the scope, its continuations' looper and the attaching
// code must all be one thread.
template <typename T, typename Mutex = std::mutex>
class ThreadSafeableFutureScope {
  struct Inner {
    Mutex mu;
    std::vector<std::shared_ptr<FutureClient<T>>> pending;
  };

 public:
  class Guard {
   public:
    Guard(std::weak_ptr<Inner> inner, const FutureClient<T>* client)
        : inner_(std::move(inner)), client_(client) {}
    // Leaves the scope; false when the scope ended or cancelled the future.
    bool Enter() {
      auto inner = inner_.lock();
      if (!inner)
        return false;
      std::lock_guard<Mutex> lock(inner->mu);
      auto& pending = inner->pending;
      auto it =
          std::find_if(pending.begin(), pending.end(),
                       [this](const auto& c) { return c.get() == client_; });
      if (it == pending.end())
        return false;
      pending.erase(it);
      return true;
    }

   private:
    std::weak_ptr<Inner> inner_;
    const FutureClient<T>* client_;  // identity only
  };

  ThreadSafeableFutureScope() : inner_(std::make_shared<Inner>()) {}
  ThreadSafeableFutureScope(const ThreadSafeableFutureScope&) = delete;
  ThreadSafeableFutureScope& operator=(const ThreadSafeableFutureScope&) =
      delete;
  ~ThreadSafeableFutureScope() { CancelAll(); }

  void CancelAll() {
    std::vector<std::shared_ptr<FutureClient<T>>> taken;
    {
      std::lock_guard<Mutex> lock(inner_->mu);
      taken.swap(inner_->pending);
    }
    for (auto& client : taken)
      client->Cancel();
  }

  Guard Track(const std::shared_ptr<FutureClient<T>>& client) {
    std::lock_guard<Mutex> lock(inner_->mu);
    inner_->pending.push_back(client);
    return Guard(inner_, client.get());
  }

 private:
  std::shared_ptr<Inner> inner_;
};

namespace internal {

template <typename T, typename F>
void InvokeContinuation(F& f, const threading::Future<T>& future) {
  if constexpr (std::is_invocable_v<F&, const T&>) {
    if (future.HasValue())
      f(future.GetValue());
  } else {
    static_assert(std::is_invocable_v<F&, const threading::Future<T>&>,
                  "Then: the callable takes the value (const T&) or the "
                  "completed future (const Future<T>&)");
    f(future);
  }
}

}  // namespace internal

template <typename T>
template <typename Scope, typename F>
bool FutureClient<T>::ThenImpl(Scope&& scope,
                               std::shared_ptr<threading::Looper> looper,
                               F&& f,
                               uint64_t timeout_ms,
                               const Location& from) {
  if (!looper || IsCancelled()) {
    internal::ReportThenFailure("SetThenCallback failed, please check!");
    return false;
  }
  auto guard = scope.Track(this->shared_from_this());
  Continuation continuation = [looper = std::move(looper),
                               guard = std::move(guard), f = std::forward<F>(f),
                               from](
                                  const std::shared_ptr<FutureClient>& client,
                                  FutureState) mutable {
    looper->PostTask(from, [guard = std::move(guard), f = std::move(f),
                            future = threading::Future<T>(client)]() mutable {
      if (!guard.Enter())
        return;
      internal::InvokeContinuation<T>(f, future);
    });
  };
  if (!AddContinuation(std::move(continuation))) {
    internal::ReportThenFailure("SetThenCallback failed, please check!");
    return false;
  }
  if (timeout_ms)
    SetTimeout(timeout_ms);
  return true;
}

// A future that already holds `value`.
template <typename T>
threading::Future<T> MakeReadyFuture(T value) {
  auto client = FutureClient<T>::Create();
  client->SetValue(std::move(value));
  return threading::Future<T>(client);
}

}  // namespace base::future

namespace base::threading {

template <typename T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<future::FutureClient<T>> client)
      : client_(std::move(client)) {}

  bool IsValid() const { return client_ != nullptr; }
  future::FutureState GetState() const {
    return client_ ? client_->GetState() : future::FutureState::kPending;
  }
  bool IsReady() const { return client_ && client_->IsCompleted(); }
  bool HasValue() const { return client_ && client_->HasValue(); }
  // Only when HasValue().
  const T& GetValue() const { return client_->GetValue(); }
  const future::FutureExecption* GetException() const {
    return client_ ? client_->GetException() : nullptr;
  }
  void Cancel() const {
    if (client_)
      client_->Cancel();
  }

  // Runs `f` once on `looper` after completion; see the file comment.
  // Returns false (and reports why) when nothing was attached.
  template <typename F>
  bool Then(std::shared_ptr<Looper> looper,
            F&& f,
            uint64_t timeout_ms = 0,
            const Location& from = Location::Current()) const {
    return Then(future::EmptyFutureScope(), std::move(looper),
                std::forward<F>(f), timeout_ms, from);
  }

  // The same, registered in `scope` (EmptyFutureScope or a
  // ThreadSafeableFutureScope<T, Mutex>).
  template <typename Scope, typename F>
  bool Then(Scope&& scope,
            std::shared_ptr<Looper> looper,
            F&& f,
            uint64_t timeout_ms = 0,
            const Location& from = Location::Current()) const {
    if (!client_) {
      future::internal::ReportThenFailure("Client is not valid!");
      return false;
    }
    return client_->ThenImpl(scope, std::move(looper), std::forward<F>(f),
                             timeout_ms, from);
  }

  const std::shared_ptr<future::FutureClient<T>>& client() const {
    return client_;
  }

 private:
  std::shared_ptr<future::FutureClient<T>> client_;
};

template <typename T>
class Promise {
 public:
  Promise() : client_(future::FutureClient<T>::Create()) {}

  Future<T> GetFuture() const { return Future<T>(client_); }

  bool SetValue(T value) const { return client_->SetValue(std::move(value)); }
  bool SetException(future::FutureExecption error) const {
    return client_->SetException(std::move(error));
  }
  bool Cancel() const { return client_->Cancel(); }
  void SetTimeout(uint64_t ms) const { client_->SetTimeout(ms); }
  void SetTimeoutValue(T value) const {
    client_->SetTimeoutValue(std::move(value));
  }
  void AddCompletionCallback(
      typename future::FutureClient<T>::CompletionCallback callback) const {
    client_->AddCompletionCallback(std::move(callback));
  }

  const std::shared_ptr<future::FutureClient<T>>& client() const {
    return client_;
  }

 private:
  std::shared_ptr<future::FutureClient<T>> client_;
};

}  // namespace base::threading
