// Test hooks for loopers.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/location.h"
#include "base/threading/looper.h"
#include "base/threading/test_time_factor.h"

namespace base::threading::test {

// Every bound below (`timeout_ms`, and ManualClock::Advance's wait for the
// loopers) is stretched by TestTimeFactor(): a slower build waits as much
// longer as it runs slower, and a test states the bound of the build its
// margins were chosen for.

// Blocks until `looper` has run every task that is due, including the tasks
// those tasks post without delay; delayed tasks that are not due yet are left
// alone. A looper bound to the calling thread is run inline. Returns false
// when `timeout_ms` passed first, when the looper has stopped, or when called
// from a task of a looper that has its own thread (it would wait for itself).
bool RunLooperUntilIdle(const std::shared_ptr<Looper>& looper,
                        uint64_t timeout_ms = 10000);

// Runs `task` on `looper` and returns once it has run (at once when called
// on that looper); false when the looper stopped without running it. A task
// still not run after `timeout_ms` aborts the program with the looper's
// name, since it may hold references to the caller's locals.
bool RunOnLooper(const std::shared_ptr<Looper>& looper,
                 std::function<void()> task,
                 uint64_t timeout_ms = 10000);
// The same on the process's main looper (false without one).
bool RunOnMainLooper(std::function<void()> task, uint64_t timeout_ms = 10000);

// Runs `fn` on the process's main looper as RunOnMainLooper does and returns
// a copy of what it returned, for a test that reads state the main looper
// owns. A main looper that is missing or stopped without running `fn` leaves
// nothing to return: that aborts the program, saying so. (A task without a
// result goes to RunOnMainLooper.)
template <typename Fn>
auto OnMainLooper(Fn&& fn, uint64_t timeout_ms = 10000)
    -> std::remove_cvref_t<std::invoke_result_t<Fn&>> {
  using Result = std::remove_cvref_t<std::invoke_result_t<Fn&>>;
  static_assert(!std::is_void_v<Result>,
                "OnMainLooper is for a task with a result; RunOnMainLooper "
                "runs one without");
  // Set on the main looper, read here once RunOnMainLooper has returned.
  std::optional<Result> result;
  if (!RunOnMainLooper([&] { result.emplace(fn()); }, timeout_ms)) {
    std::fprintf(stderr,
                 "OnMainLooper: the main looper is missing or stopped before "
                 "it ran the task\n");
    std::abort();
  }
  return std::move(*result);
}

// Polls `condition` until it holds; false when `timeout_ms` passed first.
// The one poll of the tests: everything else waits on an event.
bool WaitUntil(const std::function<bool()>& condition,
               uint64_t timeout_ms = 10000);
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout) {
  return WaitUntil(condition, static_cast<uint64_t>(timeout.count()));
}
// The same for a condition on the state of main-looper units: the main
// looper runs what is due (inline when it is bound to the calling thread),
// then `condition` is asked there. Without a main looper it is asked on the
// caller.
bool WaitUntilOnMainLooper(const std::function<bool()>& condition,
                           uint64_t timeout_ms = 10000);

// Holds `looper` inside one of its tasks from construction until Release()
// (or destruction), so that a case can queue work behind it, or change what
// the looper's units will find, while the looper cannot act. `first` runs in
// that task before it holds. The constructor returns once the task holds; a
// looper that is missing, or that has not run the task within `timeout_ms`
// (a stopped looper never will), aborts the program: the case would go on
// as if the looper were held.
class LooperHold {
 public:
  explicit LooperHold(const std::shared_ptr<Looper>& looper,
                      std::function<void()> first = nullptr,
                      uint64_t timeout_ms = 10000) {
    // Shared: the task may still be inside set_value when this returns.
    auto reached = std::make_shared<std::promise<void>>();
    std::future<void> holding = reached->get_future();
    if (looper) {
      looper->PostTask(
          FROM_HERE, [first = std::move(first), reached, released = released_] {
            if (first)
              first();
            reached->set_value();
            released.wait();
          });
    }
    const auto limit = std::chrono::milliseconds(ScaledForBuild(timeout_ms));
    if (!looper || holding.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr,
                   "LooperHold: the looper is missing or did not run the "
                   "holding task\n");
      std::abort();
    }
  }
  ~LooperHold() { Release(); }
  LooperHold(const LooperHold&) = delete;
  LooperHold& operator=(const LooperHold&) = delete;

  // Lets the looper go on; later calls do nothing.
  void Release() {
    if (!released_once_) {
      released_once_ = true;
      release_.set_value();
    }
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_once_ = false;
};

// While one exists, the delayed tasks of every looper (and so every Timer,
// which is built on them) fall due by this clock instead of the steady clock,
// so that a test moves time on instead of sleeping. It starts at the steady
// clock's time of its construction.
class ManualClock {
 public:
  // At most one at a time in a process.
  ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  // The loopers go back to the steady clock. Delayed tasks still pending stay
  // pending and fall due by real time from then on, at the due time they got
  // on this clock.
  ~ManualClock();

  // Moves the clock forward by `by`, then blocks until every looper with a
  // thread of its own has run what fell due and what those tasks posted
  // without delay (as RunLooperUntilIdle does). The clock moves in steps up to
  // each next due time across those loopers, so tasks due in between run in
  // due order and a repeating timer fires once per period; a task posted
  // inside the window with a due time in it runs in the same call. Loopers
  // bound to a thread run what fell due when that thread runs them
  // (RunLooperUntilIdle). Called from a looper's task, it does not wait for
  // that looper.
  void Advance(std::chrono::milliseconds by);

  std::chrono::steady_clock::time_point Now() const;
};

// The process-wide loopers for one test: makes them in its constructor, the
// main looper on a thread of its own as in production, and stops them
// (UnInitializeLoopers, pending tasks dropped) in its destructor, so that no
// looper, task or clock outlives a case. With `manual_clock` it owns a
// ManualClock for its lifetime, installed before the loopers start and
// removed after they stopped.
class LooperEnvironment {
 public:
  explicit LooperEnvironment(bool manual_clock = false,
                             const std::string& name = "test");
  LooperEnvironment(const LooperEnvironment&) = delete;
  LooperEnvironment& operator=(const LooperEnvironment&) = delete;
  ~LooperEnvironment();

  // The clock, or null without `manual_clock`.
  ManualClock* clock() const { return clock_.get(); }

 private:
  std::unique_ptr<ManualClock> clock_;
};

}  // namespace base::threading::test
