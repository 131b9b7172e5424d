/*
 * Exercises one-shot futures end to end: how a state completes, on which thread its continuations
 * and completion callbacks run, and what drops them unrun. The fixture gives each test a looper
 * with its own thread, while the test body, or a thread it starts, plays the setter. Continuations
 * write to the test's locals by reference, so a test drains the looper or waits for a flag before
 * it reads them. Tests with long or exact delays install a manual clock before they set a
 * time-out, so that due times are counted in its time.
 */
#include "base/threading/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"

namespace base::threading {
namespace {

using future::EmptyFutureScope;
using future::FutureExecption;
using future::FutureState;
using future::ThreadSafeableFutureScope;
using test::RunLooperUntilIdle;
using test::WaitUntil;

// Sets a flag when the callable that holds it is destroyed.
struct Probe {
  std::shared_ptr<std::atomic<bool>> destroyed =
      std::make_shared<std::atomic<bool>>(false);
  struct Holder {
    std::shared_ptr<std::atomic<bool>> flag;
    Holder(const Holder&) = delete;
    // Moving leaves the source's `flag` null, so the moved-from shells destroyed while the
    // callable travels do not set the flag; only the last owner does.
    Holder(Holder&& other) noexcept = default;
    explicit Holder(std::shared_ptr<std::atomic<bool>> f)
        : flag(std::move(f)) {}
    ~Holder() {
      if (flag)
        *flag = true;
    }
  };
  Holder Make() const { return Holder(destroyed); }
};

class FutureTest : public ::testing::Test {
 protected:
  // Quit also joins the looper's thread, so no task of one test is still running when the next one
  // starts.
  void TearDown() override { looper_->Quit(); }
  std::shared_ptr<Looper> looper_ = LooperThread::Create("future-test");
};

// What each way of completing leaves behind, seen by a continuation that
// takes the value and by one that takes the completed future.
TEST_F(FutureTest, OutcomesReachContinuationsOnTheLooper) {
  struct Case {
    const char* name;
    std::function<void(const Promise<int>&)> complete;
    FutureState state;
    std::optional<int> value;
    std::string error;  // empty: none
    bool continuations_run;
  };
  const std::vector<Case> cases = {
      {"value", [](const Promise<int>& p) { p.SetValue(7); },
       FutureState::kFulfilled, 7, "", true},
      {"exception",
       [](const Promise<int>& p) { p.SetException(FutureExecption("boom")); },
       FutureState::kFailed, std::nullopt, "boom", true},
      {"timeout", [](const Promise<int>& p) { p.SetTimeout(5); },
       FutureState::kTimeout, std::nullopt, "Future call timeout!", true},
      {"timeout value",
       [](const Promise<int>& p) {
         // The value goes first: SetTimeoutValue has no effect on a completed state, so a 5 ms
         // time-out that fired before it would leave the failure message instead of 9.
         p.SetTimeoutValue(9);
         p.SetTimeout(5);
       },
       FutureState::kTimeout, 9, "", true},
      {"cancel", [](const Promise<int>& p) { p.Cancel(); },
       FutureState::kCancelled, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Promise<int> promise;
    Future<int> future = promise.GetFuture();
    std::atomic<int> value_runs{0}, future_runs{0};
    std::atomic<bool> off_looper{false};
    std::optional<int> seen_value;
    FutureState seen_state = FutureState::kPending;
    std::string seen_error;
    ASSERT_TRUE(future.Then(looper_, [&](const int& v) {
      ++value_runs;
      seen_value = v;
      if (!looper_->IsCurrent())
        off_looper = true;
    }));
    ASSERT_TRUE(
        future.Then(EmptyFutureScope(), looper_, [&](const Future<int>& done) {
          seen_state = done.GetState();
          seen_error = done.GetException() ? done.GetException()->what() : "";
          if (!looper_->IsCurrent())
            off_looper = true;
          // Counted last, because the waiting test thread polls this counter: once it reads 1, the
          // state and error above are already written.
          ++future_runs;
        }));
    c.complete(promise);
    ASSERT_TRUE(WaitUntil([&] { return future.IsReady(); }));
    EXPECT_FALSE(promise.SetValue(100));  // completes once
    // A time-out completes on another thread, which then posts the
    // continuations.
    if (c.continuations_run) {
      // Waiting for the second continuation covers the first as well: completion posts them in the
      // order they were attached, and undelayed tasks run in posting order.
      ASSERT_TRUE(WaitUntil([&] { return future_runs.load() > 0; }));
    }
    // For the cancelled case this is the wait that counts: a continuation wrongly posted would
    // have run by the time the looper is idle.
    ASSERT_TRUE(RunLooperUntilIdle(looper_));

    EXPECT_EQ(future.GetState(), c.state);
    EXPECT_EQ(future.HasValue(), c.value.has_value());
    EXPECT_EQ(future_runs, c.continuations_run ? 1 : 0);
    // A failure without a value still reaches the continuation that takes the future: "exception"
    // gives future_runs 1 and value_runs 0, while "timeout value" gives 1 and 1.
    EXPECT_EQ(value_runs, c.continuations_run && c.value ? 1 : 0);
    EXPECT_FALSE(off_looper);
    if (c.continuations_run) {
      EXPECT_EQ(seen_state, c.state);
      EXPECT_EQ(seen_error, c.error);
      if (c.value) {
        EXPECT_EQ(seen_value, c.value);
      }
    }
  }
}

TEST_F(FutureTest, ContinuationOfAReadyFutureIsALaterTask) {
  // Starts as true so that the check below also fails if the posted task does not run at all.
  bool ran_inside = true;
  std::atomic<int> runs{0};
  looper_->PostTask(FROM_HERE, [&] {
    Future<int> ready = future::MakeReadyFuture(3);
    ready.Then(LooperThread::CurrentLooper(), [&](int v) { runs += v; });
    // Had Then called `f` directly, `runs` would already be 3 here; as a task of its own it has to
    // wait until this one returns.
    ran_inside = runs > 0;
  });
  // The fence task may run ahead of the continuation, but it then finds that one still due and
  // another fence follows, so 3 is in `runs` on return.
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_FALSE(ran_inside);
  EXPECT_EQ(runs, 3);
}

TEST_F(FutureTest, DroppedPromiseDropsItsContinuationUnrun) {
  test::ManualClock clock;
  Probe probe;
  std::atomic<bool> ran{false};
  {
    Promise<int> promise;
    ASSERT_TRUE(promise.GetFuture().Then(
        looper_,
        [&ran, holder = probe.Make()](const Future<int>&) { ran = true; },
        60000));
  }
  // Needs no wait: nothing was posted to the looper, and the time-out task holds the state weakly,
  // so the promise's end frees the callable on this thread.
  EXPECT_TRUE(*probe.destroyed);  // the state and its continuation are gone
  clock.Advance(std::chrono::milliseconds(60000));  // past the time-out
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_FALSE(ran);
}

TEST_F(FutureTest, FutureKeepsTheStateForAWeakSetter) {
  Future<int> future;
  std::weak_ptr<future::FutureClient<int>> weak_state;
  {
    Promise<int> promise;
    future = promise.GetFuture();
    weak_state = promise.client();
  }
  std::atomic<int> got{0};
  ASSERT_TRUE(future.Then(looper_, [&](int v) { got = v; }));
  // Succeeds because `future` still owns the state after the promise is gone.
  auto state = weak_state.lock();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->SetValue(5));
  ASSERT_TRUE(WaitUntil([&] { return got.load() == 5; }));
}

TEST_F(FutureTest, CompletionCallbacksRunOnTheCompletingThread) {
  Promise<int> promise;
  std::vector<std::pair<FutureState, std::thread::id>> calls;
  auto record = [&](const Future<int>& f, FutureState s) {
    EXPECT_TRUE(f.IsReady());
    calls.emplace_back(s, std::this_thread::get_id());
  };
  promise.AddCompletionCallback(record);
  std::thread setter([&] { promise.SetValue(1); });
  // Read before join(), after which get_id() returns the id of no thread.
  const std::thread::id setter_id = setter.get_id();
  setter.join();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(FutureState::kFulfilled, setter_id));

  promise.AddCompletionCallback(
      record);  // completed already: runs at once, here
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, std::this_thread::get_id());

  Promise<int> cancelled;
  cancelled.AddCompletionCallback(record);
  cancelled.Cancel();
  cancelled.AddCompletionCallback(record);
  // Neither callback ran: Cancel dropped the one already attached, and the one added afterwards
  // was refused.
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(FutureTest, SetTimeoutStartsOverAndZeroRemovesIt) {
  test::ManualClock clock;
  Promise<int> restarted;
  restarted.SetTimeout(60000);
  restarted.SetTimeout(5);
  // Reaches the second due time exactly, which counts as due. Advance returns once the loopers are
  // idle, so the state can be checked at once; under the first time-out it would still be pending.
  clock.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(restarted.GetFuture().IsReady());
  EXPECT_EQ(restarted.GetFuture().GetState(), FutureState::kTimeout);

  Promise<int> removed;
  removed.SetTimeout(5);
  removed.SetTimeout(0);
  clock.Advance(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.GetFuture().IsReady());
  EXPECT_TRUE(removed.SetValue(1));
}

TEST_F(FutureTest, ScopeDropsContinuationsItStillHolds) {
  struct Case {
    const char* name;
    bool
        end_before_value;  // else after the value, with the continuation queued
    bool end_scope;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"scope ends first", true, true, false},
      {"scope ends with the continuation queued", false, true, false},
      {"scope lives", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = std::make_unique<ThreadSafeableFutureScope<int, std::mutex>>();
    Promise<int> promise;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(
        promise.GetFuture().Then(*scope, looper_, [&](int) { ran = true; }));

    std::atomic<bool> release{false};
    // Without this task the continuation could run between SetValue and the end of the scope, and
    // the "queued" case would not be tested.
    looper_->PostTask(FROM_HERE, [&] {  // holds the looper until released
      while (!release)
        std::this_thread::yield();
    });
    if (c.end_before_value)
      scope.reset();
    // Ending the scope first cancels the future, so the value is refused. In the "queued" case the
    // value is accepted and the later Cancel is refused; there the guard stops the continuation,
    // as it no longer finds its scope.
    EXPECT_EQ(promise.SetValue(1), !c.end_before_value);
    if (c.end_scope)
      scope.reset();
    release = true;
    ASSERT_TRUE(RunLooperUntilIdle(looper_));
    EXPECT_EQ(ran, c.runs);
  }
}

TEST_F(FutureTest, ScopeWithEmptyMutexOnOneLooper) {
  std::atomic<int> got{0};
  auto promise = std::make_shared<Promise<int>>();
  // Attaching happens on the looper because this scope's mutex locks nothing, and the
  // continuation's guard touches the same list on that thread.
  looper_->PostTask(FROM_HERE, [&, promise] {
    auto scope =
        std::make_shared<ThreadSafeableFutureScope<int, base::empty_mutex>>();
    // The continuation owns the scope. Otherwise the scope would end with this task, its
    // destructor would cancel the future, and `got` would stay 0.
    promise->GetFuture().Then(*scope, LooperThread::CurrentLooper(),
                              [&got, scope](int v) { got = v; });
  });
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  // May come from the test thread: completing takes the state's own mutex and posts a task, and
  // the scope's list is changed later, on the looper.
  promise->SetValue(4);
  ASSERT_TRUE(WaitUntil([&] { return got.load() == 4; }));
}

TEST_F(FutureTest, ThenRefusesWhatCanNeverRun) {
  EXPECT_FALSE(
      Future<int>().Then(looper_, [](int) {}));  // "Client is not valid!"
  Promise<int> promise;
  EXPECT_FALSE(promise.GetFuture().Then(nullptr, [](int) {}));
  promise.Cancel();
  EXPECT_FALSE(promise.GetFuture().Then(looper_, [](int) {}));
}

TEST_F(FutureTest, RacingSettersCompleteOnce) {
  Promise<int> promise;
  std::atomic<int> runs{0}, winners{0};
  ASSERT_TRUE(promise.GetFuture().Then(looper_, [&](int) { ++runs; }));
  std::vector<std::thread> setters;
  for (int i = 0; i < 8; ++i) {
    setters.emplace_back([&, i] {
      // Odd numbers set a value and even ones a failure, so four threads of each kind compete and
      // either kind may win.
      if (i % 2 ? promise.SetValue(i)
                : promise.SetException(FutureExecption("x"))) {
        ++winners;
      }
    });
  }
  for (auto& t : setters)
    t.join();
  // The winner posts the continuation before its SetValue or SetException returns, so after the
  // joins it is already queued and draining is enough.
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(winners, 1);
  // `f` takes the value, so when a failure wins its task still runs on the looper but does not
  // call `f`, and `runs` stays 0.
  EXPECT_EQ(runs, promise.GetFuture().HasValue() ? 1 : 0);
}

}  // namespace
}  // namespace base::threading
