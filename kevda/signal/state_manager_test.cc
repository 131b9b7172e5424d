#include "kevda/signal/state_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/threading/looper.h"
#include "kevda/framework/src/runtime/log_capture_for_test.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda::signal {
namespace {

// Without a runtime: no service and no task service to call, so only the
// manager's own decisions are seen.
class StateManagerTest : public ::testing::Test {
 protected:
  StateManagerTest() {
    base::threading::LooperOptions options;
    options.main_on_calling_thread = true;
    options.create_compute = false;
    base::threading::LooperThread::InitializeLoopers("kevda", options);
    util::applifecycle::InitializeAppLifecycleManager();
    manager_ = StateManagerImpl::GetInstance();
  }
  ~StateManagerTest() override {
    StateManagerImpl::Destroy();
    base::threading::LooperThread::UnInitializeLoopers();
  }
  // The manager's lines go to a logger of this case: printed with no logger
  // running they would wait in memory and land in the next case's log,
  // which may count exactly these lines.
  test::LogCaptureForTest log_;
  StateManagerImpl* manager_;
};

TEST_F(StateManagerTest, BackOffGrowsLikeFibonacciUpToAMinute) {
  const std::vector<uint64_t> bases = {0,     1000,  1000,  2000,  3000,
                                       5000,  8000,  13000, 21000, 34000,
                                       55000, 60000, 60000};
  for (size_t i = 0; i < bases.size(); ++i) {
    const uint64_t delay = manager_->GenRetryTime();
    EXPECT_EQ(manager_->RetryBaseForTest(), bases[i]) << "call " << i;
    EXPECT_GE(delay, bases[i]);
    EXPECT_LE(delay, bases[i] + 2000);
  }
}

TEST_F(StateManagerTest, RandomPartStaysWithinTwoSecondsAroundOne) {
  uint64_t sum = 0;
  int at_bound = 0;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t r = manager_->GenRandomInterval();
    ASSERT_LE(r, 2000u);
    sum += r;
    at_bound += r == 2000;
  }
  EXPECT_NEAR(static_cast<double>(sum) / 10000, 1000, 60);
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
  manager_->OnSignalStateChanged(kDisconnected, kConnected, 401);
  EXPECT_TRUE(manager_->TimerRunningForTest());
  manager_->OnSignalStateChanged(kDisconnected, kConnecting, 41103);
  EXPECT_FALSE(manager_->TimerRunningForTest());
  EXPECT_EQ(manager_->reconnect_state(), kReconnectStopped);
  manager_->OnResume(0);
  EXPECT_EQ(manager_->reconnect_state(), kReconnectStopped);
  manager_->OnSignalStateChanged(kConnecting, kDisconnected, 0);
  EXPECT_EQ(manager_->reconnect_state(), kReconnectAllowed);
}

TEST_F(StateManagerTest, ConnectedResetsTheBackOff) {
  manager_->OnSignalStateChanged(kDisconnected, kConnected, 409);
  manager_->OnSignalStateChanged(kDisconnected, kConnecting, 409);
  manager_->OnSignalStateChanged(kDisconnected, kConnecting, 409);
  EXPECT_EQ(manager_->RetryBaseForTest(), 1000u);
  manager_->OnSignalStateChanged(kConnected, kConnecting, 0);
  EXPECT_FALSE(manager_->TimerRunningForTest());
  EXPECT_EQ(manager_->RetryBaseForTest(), 0u);
}

TEST_F(StateManagerTest, SuspendHoldsAndResumeLifts) {
  manager_->OnSuspend();
  EXPECT_TRUE(manager_->suspended());
  EXPECT_EQ(manager_->reconnect_state(), kReconnectHeld);
  manager_->OnSignalStateChanged(kConnecting, kDisconnected, 0);
  EXPECT_EQ(manager_->reconnect_state(), kReconnectHeld);
  manager_->OnResume(601);
  EXPECT_FALSE(manager_->suspended());
  EXPECT_EQ(manager_->reconnect_state(), kReconnectAllowed);
  manager_->OnTaskShouldExcute(TaskInfo("disconnect"));
  EXPECT_TRUE(manager_->suspended());
  EXPECT_EQ(manager_->reconnect_state(), kReconnectHeld);
  manager_->OnTaskShouldExcute(TaskInfo("other"));
  EXPECT_EQ(manager_->reconnect_state(), kReconnectHeld);
}

}  // namespace
}  // namespace kevda::signal
