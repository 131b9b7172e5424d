#include "kevda/services/performance/cpu_metrics_monitor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "kevda/services/performance/performance_fixture_for_test.h"
#include "kevda/services/performance/performance_peer_for_test.h"
#include "kevda/services/performance/process_facts.h"

extern char** environ;

namespace kevda {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

TEST(FormatPercentTest, CutsToTwoDecimals) {
  const struct {
    double x;
    const char* text;
  } cases[] = {{3.14159, "3.14"}, {2.999, "2.99"}, {0.004, "0.00"},
               {4.0, "4.00"},     {1.2, "1.20"},   {150.0, "150.00"}};
  for (const auto& c : cases)
    EXPECT_EQ(CpuMetricsMonitor::FormatPercent(c.x), c.text) << c.x;
}

class CpuMetricsMonitorTest : public test::PerformanceTest {
 protected:
  // A monitor whose measurement gives this process `main_` percent and one
  // web process (pid 1) `webview_` percent.
  std::shared_ptr<CpuMetricsMonitor> MakeMonitor() {
    return OnMainLooper([&] {
      auto monitor = std::make_shared<CpuMetricsMonitor>(nullptr);
      PerformanceTestPeer::SetMeasure(
          *monitor, [this](CpuMetricsMonitor::ProcessMap, uint32_t self,
                           const std::vector<uint32_t>&, uint32_t) {
            CpuMetricsMonitor::ProcessMap map;
            map[self] = {self, 1, 1, main_.load()};
            if (webview_.load() > 0)
              map[1] = {1, 1, 1, webview_.load()};
            return map;
          });
      return monitor;
    });
  }
  void Tick(const std::shared_ptr<CpuMetricsMonitor>& monitor, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(RunOnMainLooper([&] { monitor->DoTask(); }));
      ASSERT_TRUE(WaitUntil(
          [&] { return OnMainLooper([&] { return monitor->idle(); }); },
          20000));
    }
  }
  std::vector<test::QualityEvent> Reports(const std::string& group) {
    std::vector<test::QualityEvent> found;
    for (auto& event : EventsOf("per_data_metric_cpu")) {
      if (event.params["MV506"] == group)
        found.push_back(event);
    }
    return found;
  }

  std::atomic<double> main_{0};
  std::atomic<double> webview_{0};
};

// Run twice in one process: a second monitor (a runtime started again) must
// read the processor and drop its first collection all over again.
TEST_F(CpuMetricsMonitorTest, ReportsARiseOfMainAboveTheRatio) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClearEvents();
    auto monitor = MakeMonitor();
    main_ = 3.0;
    Tick(monitor, 1);  // processor facts and the dropped first collection
    EXPECT_GT(OnMainLooper([&] { return monitor->processor_count(); }), 0u);
    EXPECT_DOUBLE_EQ(OnMainLooper([&] { return monitor->ratio_threshold(); }),
                     1.2);
    Tick(monitor, 12);
    EXPECT_TRUE(Reports("main").empty());
    main_ = 4.0;
    Tick(monitor, 12);
    auto events = Reports("main");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params["MV501"], "4.00");
    EXPECT_EQ(events[0].params["MV504"], "1.33");
    EXPECT_EQ(events[0].params["MV505"], "1.20");
    // The window's line, as the log's readers search for it.
    EXPECT_EQ(log_.Count("cpu average usage: [4.00] % , range: [133.33] % ,0 "
                         "process_type : [main]"),
              static_cast<size_t>(round + 1));
    ASSERT_TRUE(RunOnMainLooper([&] { monitor.reset(); }));
  }
}

TEST_F(CpuMetricsMonitorTest,
       WebviewsAtOneAndAHalfProcessorsReportTwentyTimes) {
  auto monitor = MakeMonitor();
  main_ = 1.0;
  webview_ = 150.0;
  Tick(monitor, 1 + 12 * 22);
  EXPECT_EQ(Reports("webview").size(), 20u);
  EXPECT_TRUE(Reports("main").empty());  // below 2 % never
  ASSERT_TRUE(RunOnMainLooper([&] { monitor.reset(); }));
}

TEST(CpuInfoTest, MeasuresASpinningChild) {
  char sh[] = "sh";
  char dash_c[] = "-c";
  char loop[] = "while :; do :; done";
  char* argv[] = {sh, dash_c, loop, nullptr};
  pid_t pid = 0;
  const auto spawned = std::chrono::steady_clock::now();
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ), 0);
  // The child goes with the case, whichever check fails first.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped)
        return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  CpuInfo info;
  const uint32_t child = static_cast<uint32_t>(pid);
  auto ran_for = [child](uint64_t ticks) {
    return base::threading::test::WaitUntil(
        [&] {
          const std::optional<uint64_t> used =
              performance::ReadProcessCpuTicks(child);
          return used && *used >= ticks;
        },
        30000);
  };
  // The first reading is against a zero base and only sets it, once the
  // child has had some processor time to set it to.
  ASSERT_TRUE(ran_for(1));
  ASSERT_TRUE(info.Update(4, child));
  // The second is taken after half a second of the child's processor time,
  // which its ticks resolve to a few percent.
  ASSERT_TRUE(ran_for(info.last_process_time +
                      static_cast<uint64_t>(sysconf(_SC_CLK_TCK)) / 2));
  ASSERT_TRUE(info.Update(4, child));
  kill(pid, SIGKILL);
  struct rusage used {};
  ASSERT_EQ(wait4(pid, nullptr, 0, &used), pid);
  reaper.reaped = true;
  const double lifetime_ms = std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - spawned)
                                 .count();
  // What the scheduler gave the child depends on the machine's load: the
  // reading is held against the child's own processor time over its life.
  const double cpu_ms = (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 +
                        (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3;
  ASSERT_GT(cpu_ms, 0.0);
  EXPECT_NEAR(info.usage, 100.0 * cpu_ms / lifetime_ms, 30.0);
  EXPECT_LE(info.usage, 400.0);
  EXPECT_FALSE(info.Update(4, static_cast<uint32_t>(pid)));  // gone
}

}  // namespace
}  // namespace kevda
