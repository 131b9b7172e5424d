#include "kevda/signal/state_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/signal/signal_test_peers_for_test.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda::signal {
namespace {

using base::threading::test::RunOnMainLooper;

// Without a runtime: no service and no task service to call, so only the
// manager's own decisions are seen. The manager lives on the main looper, on
// a thread of its own as in production; the cases reach it there. The
// loopers run on a manual clock, so that the reconnect timer fires only
// when a case moves time on (one does, while connected, where only the
// back-off's reset is due): what a case reads is what its calls left.
class StateManagerTest : public ::testing::Test {
 protected:
  StateManagerTest() {
    util::applifecycle::InitializeAppLifecycleManager();
    EXPECT_TRUE(
        RunOnMainLooper([&] { manager_ = StateManagerImpl::GetInstance(); }));
  }
  ~StateManagerTest() override {
    EXPECT_TRUE(RunOnMainLooper([] { StateManagerImpl::Destroy(); }));
  }

  // What the manager holds now, read on its looper.
  struct Seen {
    int32_t state = -1;
    bool suspended = false;
    bool timer_running = false;
    uint64_t retry_base = 0;
    bool healthy_watch = false;
  };
  Seen Read() {
    Seen seen;
    EXPECT_TRUE(RunOnMainLooper([&] {
      seen.state = manager_->reconnect_state();
      seen.suspended = manager_->suspended();
      seen.timer_running = StateManagerTestPeer::TimerRunning(*manager_);
      seen.retry_base = StateManagerTestPeer::RetryBase(*manager_);
      seen.healthy_watch = StateManagerTestPeer::HealthyWatchRunning(*manager_);
    }));
    return seen;
  }
  // A state change as the service tells it, on the main looper.
  void Changed(SignalState state, SignalState last, SignalError error) {
    ASSERT_TRUE(RunOnMainLooper(
        [&] { manager_->OnSignalStateChanged(state, last, error); }));
  }

  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/true,
                                                    "kevda"};
  // The manager's lines go to a logger of this case: printed with no logger
  // running they would wait in memory and land in the next case's log,
  // which may count exactly these lines.
  test::LogCaptureForTest log_;
  StateManagerImpl* manager_ = nullptr;
};

TEST_F(StateManagerTest, BackOffGrowsLikeFibonacciUpToAMinute) {
  const std::vector<uint64_t> bases = {0,     1000,  1000,  2000,  3000,
                                       5000,  8000,  13000, 21000, 34000,
                                       55000, 60000, 60000};
  std::vector<uint64_t> delays;
  std::vector<uint64_t> seen_bases;
  ASSERT_TRUE(RunOnMainLooper([&] {
    for (size_t i = 0; i < bases.size(); ++i) {
      delays.push_back(manager_->GenRetryTime());
      seen_bases.push_back(StateManagerTestPeer::RetryBase(*manager_));
    }
  }));
  ASSERT_EQ(delays.size(), bases.size());
  for (size_t i = 0; i < bases.size(); ++i) {
    EXPECT_EQ(seen_bases[i], bases[i]) << "call " << i;
    EXPECT_GE(delays[i], bases[i]);
    EXPECT_LE(delays[i], bases[i] + 2000);
  }
}

TEST_F(StateManagerTest, RandomPartStaysWithinTwoSecondsAroundOne) {
  std::vector<uint64_t> draws;
  ASSERT_TRUE(RunOnMainLooper([&] {
    for (int i = 0; i < 10000; ++i)
      draws.push_back(manager_->GenRandomInterval());
  }));
  uint64_t sum = 0;
  int at_bound = 0;
  for (const uint64_t r : draws) {
    ASSERT_LE(r, 2000u);
    sum += r;
    at_bound += r == 2000;
  }
  // Normal around 1 s with a sigma of 0.5 s, and the draws outside 0..2 s
  // (P(|Z| > 2), 4.55 %) put at 2 s: the mean is 1000 + 1000 * 0.0455 ms,
  // and that of 10,000 draws has a standard error of about 4.8 ms. Six of
  // them around it, not 1 s: the bound draws pull the mean up.
  EXPECT_NEAR(static_cast<double>(sum) / 10000, 1045.5, 30);
  // Draws below zero and above two seconds both land on the bound
  // (about 4.6 % of draws); a draw below zero never gives 0.
  EXPECT_GT(at_bound, 200);
  EXPECT_LT(at_bound, 800);
}

TEST(ShouldReconnectTest, OnlyTheListedCodesRetry) {
  const std::vector<std::pair<int32_t, bool>> cases = {
      {400, true},   {401, true},    {402, false},   {419, true},
      {500, false},  {501, true},    {698, true},    {699, false},
      {50503, true}, {41103, false}, {90003, true},  {0, false},
      {404, false},  {51002, true},  {51001, false}, {-1, false}};
  for (const auto& [code, retry] : cases)
    EXPECT_EQ(StateManagerImpl::ShouldReconnectCode(code), retry) << code;
}

TEST_F(StateManagerTest, ErrorsOutsideTheListStopUntilTheNextAttempt) {
  Changed(kDisconnected, kConnected, 401);
  EXPECT_TRUE(Read().timer_running);
  Changed(kDisconnected, kConnecting, 41103);
  EXPECT_FALSE(Read().timer_running);
  EXPECT_EQ(Read().state, kReconnectStopped);
  // The life cycle calls its listeners on the thread that reports the
  // state, here the test's.
  manager_->OnResume(0);
  EXPECT_EQ(Read().state, kReconnectStopped);
  Changed(kConnecting, kDisconnected, 0);
  EXPECT_EQ(Read().state, kReconnectAllowed);
}

// Authenticated is not yet healthy: the back-off goes on through a
// connection that went down within kHealthyConnectionMs, and starts afresh
// once one held that long. The watch of a connection that went down does not
// reach into the next one.
TEST_F(StateManagerTest, OnlyAConnectionThatHeldResetsTheBackOff) {
  const auto advance = [&](uint64_t ms) {
    loopers_.clock()->Advance(std::chrono::milliseconds(ms));
  };
  Changed(kDisconnected, kConnected, 409);
  Changed(kDisconnected, kConnecting, 409);
  Changed(kDisconnected, kConnecting, 409);
  EXPECT_EQ(Read().retry_base, 1000u);
  Changed(kConnected, kConnecting, 0);
  EXPECT_FALSE(Read().timer_running);
  EXPECT_TRUE(Read().healthy_watch);
  EXPECT_EQ(Read().retry_base, 1000u);
  advance(kHealthyConnectionMs - 1);
  EXPECT_EQ(Read().retry_base, 1000u);
  Changed(kDisconnected, kConnected, 409);
  EXPECT_TRUE(Read().timer_running);
  EXPECT_FALSE(Read().healthy_watch);
  EXPECT_EQ(Read().retry_base, 2000u);

  Changed(kConnected, kConnecting, 0);
  advance(kHealthyConnectionMs - 1);
  EXPECT_EQ(Read().retry_base, 2000u);
  advance(1);
  EXPECT_EQ(Read().retry_base, 0u);
  EXPECT_FALSE(Read().healthy_watch);
  // From the start: the first delay is the random part alone.
  Changed(kDisconnected, kConnected, 409);
  EXPECT_EQ(Read().retry_base, 0u);
  Changed(kDisconnected, kConnecting, 409);
  EXPECT_EQ(Read().retry_base, 1000u);
}

TEST_F(StateManagerTest, SuspendHoldsAndResumeLifts) {
  // On the reporting thread, as the life cycle calls.
  manager_->OnSuspend();
  std::ostringstream digits;
  digits << std::hex << reinterpret_cast<uintptr_t>(manager_);
  // "0x" once, then the manager's address.
  EXPECT_EQ(log_.Count("[Signal] 0x" + digits.str() + ", OnSuspend."), 1u);
  EXPECT_TRUE(Read().suspended);
  EXPECT_EQ(Read().state, kReconnectHeld);
  Changed(kConnecting, kDisconnected, 0);
  EXPECT_EQ(Read().state, kReconnectHeld);
  manager_->OnResume(601);
  EXPECT_FALSE(Read().suspended);
  EXPECT_EQ(Read().state, kReconnectAllowed);
  // The task service calls its listeners on the main looper.
  ASSERT_TRUE(RunOnMainLooper(
      [&] { manager_->OnTaskShouldExcute(TaskInfo("disconnect")); }));
  EXPECT_TRUE(Read().suspended);
  EXPECT_EQ(Read().state, kReconnectHeld);
  ASSERT_TRUE(RunOnMainLooper(
      [&] { manager_->OnTaskShouldExcute(TaskInfo("other")); }));
  EXPECT_EQ(Read().state, kReconnectHeld);
}

}  // namespace
}  // namespace kevda::signal
