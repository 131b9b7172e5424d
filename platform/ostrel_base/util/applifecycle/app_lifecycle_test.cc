#include "util/applifecycle/app_lifecycle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "base/threading/thread_state_for_test.h"
#include "util/applifecycle/app_lifecycle_internal.h"

namespace util::applifecycle {
namespace {

class Recorder : public IAppLifecycleListener {
 public:
  void OnResume(uint64_t frozen_ms) override {
    events.push_back("resume");
    last_frozen_ms = frozen_ms;
  }
  void OnPause() override { events.push_back("pause"); }
  void OnSuspend() override { events.push_back("suspend"); }

  std::vector<std::string> events;
  uint64_t last_frozen_ms = 0;
};

// The manager is process-wide: every test starts from the foreground state
// with its own listener.
class AppLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeAppLifecycleManager();
    ReportAppResume();
    ASSERT_EQ(GetCurrentAppLifecycleState(), kAppLifecycleForeground);
    ASSERT_TRUE(AddAppLifecycleListener(&recorder_));
  }
  void TearDown() override { RemoveAppLifecycleListener(&recorder_); }

  Recorder recorder_;
};

TEST_F(AppLifecycleTest, ReportsReachListenersOnlyWhenTheStateChanges) {
  ReportAppResume();
  ReportAppPause();
  ReportAppPause();
  EXPECT_EQ(GetCurrentAppLifecycleState(), kAppLifecycleBackground);
  ReportAppResume();
  EXPECT_EQ(GetCurrentAppLifecycleState(), kAppLifecycleForeground);
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"pause", "resume"}));
  EXPECT_EQ(recorder_.last_frozen_ms, 0u) << "paused, never suspended";
}

TEST_F(AppLifecycleTest, ResumeAfterSuspendTellsHowLongItWasFrozen) {
  const struct {
    const char* what;
    void (*end)(uint64_t boot_ms);
  } cases[] = {
      {"a resume", internal::ReportAppResumeAt},
      {"a wake", internal::ReportAppWakeAt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportAppResume();
    recorder_.events.clear();
    internal::ReportAppSuspendAt(5'000'000);
    EXPECT_EQ(GetCurrentAppLifecycleState(), kAppLifecycleSuspended);
    c.end(5'000'030);
    EXPECT_EQ(recorder_.events,
              (std::vector<std::string>{"suspend", "resume"}));
    EXPECT_EQ(recorder_.last_frozen_ms, 30u);
  }
  // A clock read before the suspension's own gives no negative time.
  internal::ReportAppSuspendAt(7'000);
  internal::ReportAppResumeAt(6'000);
  EXPECT_EQ(recorder_.last_frozen_ms, 0u);
}

// A sleep reported by the session and the front/back reported by the
// windows overlap: what listeners hear, and the state left, for each order.
TEST_F(AppLifecycleTest, SleepAndWakeKeepTheWindowsReport) {
  enum Op { kResume, kPause, kSuspend, kWake };
  const struct {
    const char* what;
    std::vector<Op> ops;
    std::vector<std::string> events;
    AppLifecycleState state;
  } cases[] = {
      {"sleep and wake in front",
       {kSuspend, kWake},
       {"suspend", "resume"},
       kAppLifecycleForeground},
      {"sleep and wake in the background",
       {kPause, kSuspend, kWake},
       {"pause", "suspend", "resume", "pause"},
       kAppLifecycleBackground},
      {"the windows went back during the sleep",
       {kSuspend, kPause, kWake},
       {"suspend", "resume", "pause"},
       kAppLifecycleBackground},
      {"a window came to the front during the sleep",
       {kPause, kSuspend, kResume, kWake},
       {"pause", "suspend", "resume"},
       kAppLifecycleForeground},
      {"a wake without a sleep",
       {kWake, kPause, kWake},
       {"pause"},
       kAppLifecycleBackground},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportAppResume();
    recorder_.events.clear();
    for (Op op : c.ops) {
      switch (op) {
        case kResume:
          ReportAppResume();
          break;
        case kPause:
          ReportAppPause();
          break;
        case kSuspend:
          ReportAppSuspend();
          break;
        case kWake:
          ReportAppWake();
          break;
      }
    }
    EXPECT_EQ(recorder_.events, c.events);
    EXPECT_EQ(GetCurrentAppLifecycleState(), c.state);
  }
}

// A listener that removes itself during a call is not called again, and the
// listeners after it still are.
TEST_F(AppLifecycleTest, ListenerMayRemoveItselfDuringACall) {
  struct Leaving : IAppLifecycleListener {
    void OnResume(uint64_t) override {}
    void OnPause() override {
      ++pauses;
      RemoveAppLifecycleListener(this);
    }
    int pauses = 0;
  } leaving;
  RemoveAppLifecycleListener(&recorder_);
  ASSERT_TRUE(AddAppLifecycleListener(&leaving));
  ASSERT_TRUE(AddAppLifecycleListener(&recorder_));
  ReportAppPause();
  ReportAppResume();
  ReportAppPause();
  EXPECT_EQ(leaving.pauses, 1);
  EXPECT_EQ(recorder_.events,
            (std::vector<std::string>{"pause", "resume", "pause"}));
}

TEST_F(AppLifecycleTest, Registration) {
  EXPECT_FALSE(AddAppLifecycleListener(nullptr));
  EXPECT_FALSE(AddAppLifecycleListener(&recorder_)) << "added twice";
  EXPECT_TRUE(RemoveAppLifecycleListener(&recorder_));
  EXPECT_FALSE(RemoveAppLifecycleListener(&recorder_)) << "removed twice";
  ReportAppPause();
  EXPECT_TRUE(recorder_.events.empty());
}

// A removal from another thread waits for a running call to end.
TEST_F(AppLifecycleTest, RemovalWaitsForARunningCall) {
  struct Slow : IAppLifecycleListener {
    void OnResume(uint64_t) override {}
    void OnPause() override {
      in_call = true;
      while (!release)
        std::this_thread::yield();
      finished = true;
    }
    std::atomic<bool> in_call{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
  } slow;
  ASSERT_TRUE(AddAppLifecycleListener(&slow));
  std::thread reporter([] { ReportAppPause(); });
  const bool entered =
      base::threading::test::WaitUntil([&] { return slow.in_call.load(); });
  std::atomic<pid_t> remover_tid{0};
  std::thread remover([&] {
    remover_tid = static_cast<pid_t>(::gettid());
    RemoveAppLifecycleListener(&slow);
    EXPECT_TRUE(slow.finished);
  });
  // The call is let go once the removal sleeps waiting for it: a removal
  // that returned at once would find it unfinished.
  EXPECT_TRUE(entered);
  EXPECT_TRUE(base::threading::test::WaitUntil([&] {
    const pid_t tid = remover_tid;
    return tid != 0 && base::threading::test::ThreadState(tid) == 'S';
  }));
  slow.release = true;
  remover.join();
  reporter.join();
}

}  // namespace
}  // namespace util::applifecycle
