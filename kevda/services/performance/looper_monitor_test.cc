/*
 * Runs the monitor against the real watchdog by sleeping on loopers for longer than their limits,
 * then reads back the recorded quality events. The fixture starts a monitor before each test and
 * stops it afterwards. Since reports arrive from another thread, the tests wait for an expected
 * event, and allow some extra time before asserting that none came.
 */
#include "kevda/services/performance/looper_monitor.h"

#include <chrono>
#include <memory>
#include <thread>

#include "kevda/services/performance/performance_fixture_for_test.h"

namespace kevda {
namespace {

using base::threading::test::RunOnMainLooper;

void Hold(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class LooperMonitorTest : public test::PerformanceTest {
 protected:
  // The monitor comes from make_shared because Run calls shared_from_this.
  void SetUp() override {
    test::PerformanceTest::SetUp();
    monitor_ = std::make_shared<LooperMonitor>();
    monitor_->Run();
  }
  void TearDown() override {
    monitor_->Stop();
    // The pause flags belong to the watchdog and outlive the monitor. Resuming here keeps a test
    // that fails between pause and resume from leaving the checks off for the next one.
    ResumeLooperWatchdog();
    test::PerformanceTest::TearDown();
  }
  // Returns true at n events or more, so a test that needs an exact number must check the size
  // itself.
  bool WaitForEvents(const std::string& code, size_t n) {
    return base::threading::test::WaitUntil(
        [&] { return EventsOf(code).size() >= n; }, 10000);
  }
  std::shared_ptr<LooperMonitor> monitor_;
};

TEST_F(LooperMonitorTest, AHeldMainLooperGivesBeginAndEndWithItsName) {
  const std::string name = *LooperMonitor::GetLooperName(1);
  // Posted here, so that the report below can name this file.
  base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE,
                                                        [] { Hold(300); });
  // A hold of 300 ms passes looper 1's limit of 200 ms, which yields two events: "begin" during
  // the hold and "end" after it.
  ASSERT_TRUE(WaitForEvents("toolkit_performance_looper_overdue", 2));
  auto events = EventsOf("toolkit_performance_looper_overdue");
  EXPECT_EQ(events[0].params["MV501"], "begin");
  EXPECT_EQ(events[0].params["MV502"], "0");
  EXPECT_EQ(events[0].params["MV503"], name);
  EXPECT_EQ(events[1].params["MV501"], "end");
  EXPECT_GE(std::stoull(events[1].params["MV502"]), 200u);
  EXPECT_EQ(events[1].params["MV503"], name);
  // The message check of looper 1 names where the task was posted.
  ASSERT_TRUE(WaitForEvents("toolkit_performance_message_overdue_ex", 1));
  auto messages = EventsOf("toolkit_performance_message_overdue_ex");
  EXPECT_NE(messages[0].params["MV502"].find("looper_monitor_test.cc"),
            std::string::npos)
      << messages[0].params["MV502"];
  EXPECT_EQ(messages[0].params["MV503"], name);
  // The 300 ms hold stays below looper 1's severe limit of 1000 ms.
  EXPECT_TRUE(EventsOf("looper_severe_overdue").empty());
}

TEST_F(LooperMonitorTest, ASevereHoldIsReportedForLooperOneOnly) {
  // 1100 ms is just over looper 1's severe limit of 1000 ms.
  ASSERT_TRUE(RunOnMainLooper([] { Hold(1100); }));
  base::threading::LooperThread::FileLooper()->PostTask(FROM_HERE,
                                                        [] { Hold(1100); });
  ASSERT_TRUE(WaitForEvents("looper_severe_overdue", 1));
  Hold(300);
  auto events = EventsOf("looper_severe_overdue");
  // The wait above is also satisfied by more than one event, so the exact count is asserted here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params["MV502"], *LooperMonitor::GetLooperName(1));
  EXPECT_GE(std::stoull(events[0].params["MV501"]), 1000u);
}

TEST_F(LooperMonitorTest, PausedOrStoppedTheWatchdogReportsNothing) {
  PauseLooperWatchdog();
  ASSERT_TRUE(RunOnMainLooper([] { Hold(300); }));
  // Leaves time for a late report to arrive; without it the check for no events could pass too
  // early.
  Hold(200);
  EXPECT_TRUE(EventsOf("toolkit_performance_looper_overdue").empty());
  // The checks go back on before Stop, so silence in the second half comes from the removed
  // registrations and not from the pause.
  ResumeLooperWatchdog();
  monitor_->Stop();
  ASSERT_TRUE(RunOnMainLooper([] { Hold(300); }));
  Hold(200);
  EXPECT_TRUE(EventsOf("toolkit_performance_looper_overdue").empty());
  EXPECT_TRUE(EventsOf("toolkit_performance_message_overdue_ex").empty());
}

}  // namespace
}  // namespace kevda
