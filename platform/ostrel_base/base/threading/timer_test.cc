#include "base/threading/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/threading/looper_test_util.h"

namespace base::threading {
namespace {

using std::chrono::milliseconds;
using test::ManualClock;
using test::RunLooperUntilIdle;

class TimerTest : public ::testing::Test {
 protected:
  // Moves the clock past a moment and lets the looper run what fell due, so
  // a wrongly armed timer has had its chance to fire.
  void LetTimePass() {
    clock_.Advance(milliseconds(60));
    ASSERT_TRUE(RunLooperUntilIdle(looper_));
  }

  // No timer task may run while the fixture's members go away.
  void TearDown() override { looper_->Quit(); }

  // Runs `f` on the looper and waits for it.
  template <typename F>
  void OnLooper(F f) {
    looper_->PostTask(FROM_HERE, std::move(f));
    ASSERT_TRUE(RunLooperUntilIdle(looper_));
  }

  // Made before the looper, so that the looper never sees it go.
  ManualClock clock_;
  std::shared_ptr<Looper> looper_ = LooperThread::Create("timer-test");
  std::atomic<int> fired_{0};
  std::atomic<bool> on_looper_{true};
  std::shared_ptr<Timer> timer_ = CreateTimer(
      looper_,
      [this] {
        ++fired_;
        if (!looper_->IsCurrent())
          on_looper_ = false;
      },
      Location::Current());
};

TEST_F(TimerTest, OneShotFiresOnceOnItsLooper) {
  ASSERT_TRUE(timer_->Start(5, false));
  EXPECT_TRUE(timer_->IsRunning());
  clock_.Advance(milliseconds(4));
  EXPECT_EQ(fired_, 0);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(fired_, 1);
  LetTimePass();
  EXPECT_EQ(fired_, 1);
  EXPECT_FALSE(timer_->IsRunning());
  EXPECT_TRUE(on_looper_);
}

TEST_F(TimerTest, RepeatingFiresUntilStopped) {
  ASSERT_TRUE(timer_->Start(2, true));
  clock_.Advance(milliseconds(6));
  ASSERT_EQ(fired_, 3);
  int at_stop = 0;
  OnLooper([&] {
    timer_->Stop();
    at_stop = fired_;
  });
  EXPECT_FALSE(timer_->IsRunning());
  LetTimePass();
  EXPECT_EQ(fired_, at_stop);
  EXPECT_TRUE(on_looper_);
}

TEST_F(TimerTest, SecondStartStartsOver) {
  ASSERT_TRUE(timer_->Start(60000, false));
  ASSERT_TRUE(
      timer_->Start(5, false));  // would wait a minute if it did not restart
  clock_.Advance(milliseconds(5));
  ASSERT_EQ(fired_, 1);
  clock_.Advance(milliseconds(60000));
  EXPECT_EQ(fired_, 1);  // the first arming is gone

  // A repeating timer restarted as one-shot fires once more, then stays quiet.
  ASSERT_TRUE(timer_->Start(2, true));
  clock_.Advance(milliseconds(2));
  ASSERT_EQ(fired_, 2);
  int before = 0;
  OnLooper([&] {
    timer_->Start(5, false);
    before = fired_;
  });
  clock_.Advance(milliseconds(5));
  ASSERT_EQ(fired_, before + 1);
  LetTimePass();
  EXPECT_EQ(fired_, before + 1);
}

TEST_F(TimerTest, SilentOnceStoppedOrDestroyedEvenWhenTheExpiryIsDue) {
  struct Case {
    const char* name;
    bool destroy;  // else stop
  };
  for (const Case& c : {Case{"stop", false}, Case{"destroy", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> fired{0};
    auto timer = CreateTimer(
        looper_, [&fired] { ++fired; }, FROM_HERE);
    OnLooper([&] {
      // Without delay the expiry is due at once, queued behind this task.
      timer->Start(0, false);
      if (c.destroy) {
        timer.reset();
      } else {
        timer->Stop();
      }
    });
    LetTimePass();
    EXPECT_EQ(fired, 0);
  }
}

TEST_F(TimerTest, TimerWithoutLooperNeverStarts) {
  auto looperless = CreateTimer([] {}, FROM_HERE);  // this thread has no looper
  EXPECT_FALSE(looperless->Start(1, false));
  EXPECT_FALSE(looperless->IsRunning());

  std::shared_ptr<Timer> made_on_looper;
  OnLooper(
      [&] { made_on_looper = CreateTimer([this] { ++fired_; }, FROM_HERE); });
  ASSERT_TRUE(made_on_looper->Start(1, false));  // bound to the creating looper
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(fired_, 1);
}

}  // namespace
}  // namespace base::threading
