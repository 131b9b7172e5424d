// Lazy coroutines of the base library: a task that starts when awaited, a way
// to start one from plain code, and an awaitable folder size.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/location.h"

namespace base::coroutine {

// A coroutine that does nothing until it is awaited (or started by
// ExecuteLazyFun); awaiting it gives its result. An exception thrown inside
// reaches the awaiter.
template <typename T = void>
class Lazy;

namespace internal {

// Hands control to the awaiter of a finished coroutine.
struct FinalTransfer {
  bool await_ready() noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(
      std::coroutine_handle<P> done) noexcept {
    return done.promise().continuation;
  }
  void await_resume() noexcept {}
};

template <typename T>
struct PromiseBase {
  std::coroutine_handle<> continuation = std::noop_coroutine();
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalTransfer final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase<T> {
  std::optional<T> value;
  Lazy<T> get_return_object();
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T Take() {
    if (this->error)
      std::rethrow_exception(this->error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  Lazy<void> get_return_object();
  void return_void() {}
  void Take() {
    if (error)
      std::rethrow_exception(error);
  }
};

}  // namespace internal

template <typename T>
class [[nodiscard]] Lazy {
 public:
  using promise_type = internal::Promise<T>;

  explicit Lazy(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Lazy(Lazy&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Lazy& operator=(Lazy&& other) noexcept {
    if (this != &other) {
      if (handle_)
        handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Lazy() {
    if (handle_)
      handle_.destroy();
  }

  bool await_ready() const noexcept { return !handle_ || handle_.done(); }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return handle_.promise().Take(); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace internal {
template <typename T>
Lazy<T> Promise<T>::get_return_object() {
  return Lazy<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Lazy<void> Promise<void>::get_return_object() {
  return Lazy<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace internal

// Calls `fn` on the worker looper (a thread of its own when the loopers are
// not running) and runs the coroutine it returns to its end; it then resumes
// wherever its awaits resume it. An exception it lets out is logged and
// dropped.
void ExecuteLazyFun(std::function<Lazy<void>()> fn,
                    const Location& from = Location::Current());

// Awaitable: the sum of the sizes of the regular files under `folder` (links
// are not followed, unreadable entries are skipped). It writes the sum to
// `*size` and gives 0, or -1 when `folder` is not a readable folder (then
// `*size` is 0). The walk runs on the file looper (a thread of its own when
// the loopers are not running), with the top-level entries shared among up
// to `parallelism` threads, and the awaiting coroutine resumes there.
class GetFolderSize {
 public:
  GetFolderSize(std::string folder,
                uint64_t* size,
                int parallelism,
                const Location& from = Location::Current());

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiter);
  int await_resume() const noexcept { return result_; }

 private:
  std::string folder_;
  uint64_t* size_;
  int parallelism_;
  Location from_;
  int result_ = -1;
};

}  // namespace base::coroutine
