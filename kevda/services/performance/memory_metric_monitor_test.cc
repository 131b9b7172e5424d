#include "kevda/services/performance/memory_metric_monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "kevda/services/performance/performance_fixture_for_test.h"
#include "kevda/services/performance/performance_peer_for_test.h"
#include "kevda/services/performance/process_facts.h"
#include "kevda/services/performance/web_process_list_info_maintenance.h"

extern char** environ;

namespace kevda {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

class MemoryMetricMonitorTest : public test::PerformanceTest {
 protected:
  void SetUp() override {
    test::PerformanceTest::SetUp();
    monitor_ = OnMainLooper([] {
      return std::make_shared<MemoryMetricMonitor>(
          std::make_shared<WebProcessMaintainer>());
    });
    ASSERT_TRUE(RunOnMainLooper([&] {
      PerformanceTestPeer::SetSampler(
          *monitor_, [this](const std::vector<uint32_t>&, uint32_t) {
            PerfMemStatisticsMB sample;
            sample.sys_total_mb = 16000;
            sample.sys_free_mb = 8000;
            sample.main_mb = 100;
            sample.app_total_mb = app_total_mb_.load();
            sample.memory_count = 1;
            return sample;
          });
      monitor_->SetReportFunc(
          [this](const char* text) { alarms_.push_back(text); });
    }));
  }
  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([&] { monitor_.reset(); }));
    test::PerformanceTest::TearDown();
  }

  // One window of twelve samples at `app_total_mb` and `webviews`.
  void Window(uint32_t app_total_mb, uint32_t webviews = 0) {
    app_total_mb_ = app_total_mb;
    ASSERT_TRUE(
        RunOnMainLooper([&] { monitor_->SetWebviewInfo("a; b", webviews); }));
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(RunOnMainLooper([&] { monitor_->DoTask(); }));
      ASSERT_TRUE(WaitUntil(
          [&] { return OnMainLooper([&] { return monitor_->idle(); }); },
          20000));
    }
  }
  size_t Reports() { return EventsOf("per_data_metric_memory").size(); }

  std::shared_ptr<MemoryMetricMonitor> monitor_;
  std::atomic<uint32_t> app_total_mb_{1000};
  std::vector<std::string> alarms_;  // main looper
};

TEST_F(MemoryMetricMonitorTest, TheFirstWindowIsSentWithItsAverages) {
  Window(1000);
  auto events = EventsOf("per_data_metric_memory");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].params,
            (std::unordered_map<std::string, std::string>{{"MV501", "16000"},
                                                          {"MV502", "8000"},
                                                          {"MV503", "100"},
                                                          {"MV504", "0"},
                                                          {"MV505", "0"},
                                                          {"MV506", "0"},
                                                          {"MV507", "0"},
                                                          {"MV508", "1000"}}));
  EXPECT_EQ(log_.Count("need report vinsora, init: 1000"), 1u);
}

// A window is sent when it differs by 5 % or more from the window just
// before it, sent or not.
class MemoryWindowsTest
    : public MemoryMetricMonitorTest,
      public ::testing::WithParamInterface<
          std::pair<std::vector<uint32_t>, std::vector<std::string>>> {};

TEST_P(MemoryWindowsTest, SendsTheWindowsThatMovedFivePercent) {
  for (uint32_t app_total : GetParam().first)
    Window(app_total);
  std::vector<std::string> sent;
  for (auto& event : EventsOf("per_data_metric_memory"))
    sent.push_back(event.params["MV508"]);
  EXPECT_EQ(sent, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Windows,
    MemoryWindowsTest,
    ::testing::Values(std::make_pair(std::vector<uint32_t>{1000, 1040},
                                     std::vector<std::string>{"1000"}),
                      std::make_pair(std::vector<uint32_t>{1000, 1050},
                                     std::vector<std::string>{"1000", "1050"}),
                      std::make_pair(std::vector<uint32_t>{1000, 1040, 1080},
                                     std::vector<std::string>{"1000"}),
                      std::make_pair(std::vector<uint32_t>{1000, 950},
                                     std::vector<std::string>{"1000", "950"})));

TEST_F(MemoryMetricMonitorTest, RaisesMainOomOnceFrom2560) {
  Window(2559);
  EXPECT_TRUE(OnMainLooper([&] { return alarms_.empty(); }));
  Window(2560);
  Window(3000);
  auto alarms = OnMainLooper([&] { return alarms_; });
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0],
            "sysTM: 16000, appTM: 2560, sysFM: 8000, paused: 0, limit: 2560, "
            "WV: 0, main: 100, manager: 0");
}

TEST_F(MemoryMetricMonitorTest, WebviewAlarmNeedsFiveWindowsInARowOfEight) {
  for (uint32_t webviews : {8, 8, 8, 8, 7})
    Window(1000, webviews);
  EXPECT_TRUE(OnMainLooper([&] { return alarms_.empty(); }));
  for (int i = 0; i < 4; ++i)
    Window(1000, 9);
  EXPECT_TRUE(
      OnMainLooper([&] { return alarms_.empty(); }));  // the 7 is in view
  Window(1000, 8);
  auto alarms = OnMainLooper([&] { return alarms_; });
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0], "Webview Window count: 8, name: a; b");
}

// A web process at or over the limit in one sample raises the alarm once,
// naming it and the web views the shell listed; the limit is the one set
// last (0: the built-in one).
TEST_F(MemoryMetricMonitorTest, AWebProcessOverItsLimitRaisesItsAlarmOnce) {
  // The walk of the test's own process tree finds no web process: the
  // sampled ids come from a maintainer whose list the test cannot set, so
  // the monitor is made on a tree that holds two.
  const std::string web = log_.temp().Path(kWebProcessName);
  std::filesystem::copy_file("/bin/sleep", web);
  std::filesystem::permissions(web, std::filesystem::perms::owner_all);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = 0;
    std::string path = web;
    char sixty[] = "60";
    char* argv[] = {path.data(), sixty, nullptr};
    ASSERT_EQ(posix_spawn(&pid, web.c_str(), nullptr, nullptr, argv, environ),
              0);
    children.push_back(pid);
  }
  auto maintainer = OnMainLooper([] {
    auto made = std::make_shared<WebProcessMaintainer>();
    made->UpdateWebProcessMetric();
    return made;
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        return OnMainLooper([&] {
          return maintainer->idle() &&
                 maintainer->web_process_pids().size() == 2;
        });
      },
      20000));
  std::atomic<uint32_t> big_mb{600};
  const uint32_t big = static_cast<uint32_t>(children[1]);
  ASSERT_TRUE(RunOnMainLooper([&] {
    monitor_ = std::make_shared<MemoryMetricMonitor>(maintainer);
    PerformanceTestPeer::SetSampler(*monitor_,
                                    [](const std::vector<uint32_t>&, uint32_t) {
                                      PerfMemStatisticsMB sample;
                                      sample.app_total_mb = 1000;
                                      sample.memory_count = 1;
                                      return sample;
                                    });
    PerformanceTestPeer::SetProcessSampler(
        *monitor_, [&big_mb, big](uint32_t pid) {
          return pid == big ? big_mb.load() : 300u;
        });
    monitor_->SetReportFunc(
        [this](const char* text) { alarms_.push_back(text); });
    monitor_->SetWebviewInfo("main; chat", 2);
  }));
  auto sample = [&] {
    ASSERT_TRUE(RunOnMainLooper([&] { monitor_->DoTask(); }));
    ASSERT_TRUE(WaitUntil(
        [&] { return OnMainLooper([&] { return monitor_->idle(); }); }, 20000));
  };
  const struct {
    uint32_t limit_mb;
    uint32_t big_mb;
    size_t alarms;
  } steps[] = {
      {0, 1535, 0},    // under the built-in 1536
      {0, 1536, 1},    // at it
      {500, 2000, 1},  // once only
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.big_mb);
    big_mb = step.big_mb;
    ASSERT_TRUE(RunOnMainLooper(
        [&] { monitor_->SetWebProcessLimitMb(step.limit_mb); }));
    sample();
    EXPECT_EQ(OnMainLooper([&] { return alarms_.size(); }), step.alarms);
  }
  EXPECT_EQ(OnMainLooper([&] { return alarms_.front(); }),
            "Webview process memory: 1536 MB, limit: 1536, pid: " +
                std::to_string(big) + ", WV: 2, name: main; chat");
  EXPECT_EQ(log_.Count("report quorvin, tag: Webview memory"), 1u);
  // A limit set low is taken: a fresh monitor alarms at 300 MB.
  ASSERT_TRUE(RunOnMainLooper([&] {
    monitor_ = std::make_shared<MemoryMetricMonitor>(maintainer);
    PerformanceTestPeer::SetProcessSampler(*monitor_,
                                           [](uint32_t) { return 300u; });
    monitor_->SetReportFunc(
        [this](const char* text) { alarms_.push_back(text); });
    monitor_->SetWebProcessLimitMb(300);
  }));
  sample();
  EXPECT_EQ(OnMainLooper([&] { return alarms_.size(); }), 2u);
  for (pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST_F(MemoryMetricMonitorTest, NullNamesKeepTheLastWebviewInfo) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    monitor_->SetWebviewInfo("main; chat", 2);
    monitor_->SetWebviewInfo(nullptr, 5);
  }));
  EXPECT_EQ(OnMainLooper([&] { return monitor_->webview_name(); }),
            "main; chat");
  EXPECT_EQ(OnMainLooper([&] { return monitor_->webview_count(); }), 2u);
}

TEST(MemoryFiguresTest, TheBasesUsageIsBytesNotGigabytes) {
  EXPECT_EQ(MemoryMetricMonitor::AppMemoryMb(std::nullopt, 64ull << 20), 64u);
  EXPECT_EQ(MemoryMetricMonitor::AppMemoryMb(5ull << 20, 64ull << 20), 5u);
}

uint64_t PrivateMibOf(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  uint64_t kib = 0;
  std::string key;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    uint64_t value = 0;
    if (fields >> key >> value &&
        (key == "Private_Clean:" || key == "Private_Dirty:"))
      kib += value;
  }
  return kib >> 10;
}

// What `fd` gives up to the end of its first line (the line without its
// end); empty when it ends first.
std::string FirstLineOf(int fd) {
  std::string text;
  char c = 0;
  for (;;) {
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return {};
    if (c == '\n')
      return text;
    text.push_back(c);
  }
}

TEST(MemoryFiguresTest, MeasuresAChildHolding64MiB) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child writes one byte of every page again and again: memory left
  // idle may be taken from the process by the machine's own reclaim between
  // two readings, and the case would measure the machine, not the monitor.
  // It says how much it holds only once every page has been written.
  std::string code =
      "import time; b = bytearray(b'x') * (64 << 20); "
      "print('ready', len(b), flush=True)\n"
      "for i in range(6000):\n"
      "    b[::4096] = bytes([i % 256]) * len(range(0, len(b), 4096))\n"
      "    time.sleep(0.01)";
  char python[] = "python3";
  char dash_c[] = "-c";
  char* argv[] = {python, dash_c, code.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // The whole line, and the pipe open until the child is gone: an
  // unbuffered interpreter writes the line's end on its own, and a child
  // that found the pipe closed would end, freeing what it holds while it
  // is measured.
  auto end_child = [&] {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
  };
  const std::string ready = FirstLineOf(out[0]);
  if (ready != "ready " + std::to_string(64 << 20)) {
    end_child();
    FAIL() << "the child said \"" << ready << "\" (empty: it ended first)";
  }

  // The monitor's figure is checked against readings taken just before and
  // just after it, so that memory the process gains or loses meanwhile (its
  // interpreter's own) does not count against it.
  const uint64_t before = PrivateMibOf(static_cast<uint32_t>(pid));
  const uint32_t measured =
      MemoryMetricMonitor::GetSingleProcessMemory(static_cast<uint32_t>(pid));
  const uint64_t after = PrivateMibOf(static_cast<uint32_t>(pid));
  end_child();
  EXPECT_GE(measured, 64u);
  EXPECT_GE(static_cast<double>(measured),
            static_cast<double>(std::min(before, after)) * 0.9)
      << "before " << before << ", after " << after;
  EXPECT_LE(static_cast<double>(measured),
            static_cast<double>(std::max(before, after)) * 1.1)
      << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace kevda
