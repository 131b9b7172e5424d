#include "kevda/util/log_collector.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/async_task_scope.h"
#include "base/log/log.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/util/log_collector_for_test.h"
#include "util/time/time_util.h"

namespace kevda::utils::log_collection {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

// Seconds since the epoch of a Beijing-time calendar moment.
uint64_t Beijing(int year,
                 int month,
                 int day,
                 int hour,
                 int minute = 0,
                 int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<uint64_t>(timegm(&tm)) - 8 * 3600;
}

std::string g_log_dir;
std::optional<std::string> TestLogDir() {
  return g_log_dir;
}

// The main looper on a thread of its own, as in production, with a log
// directory of real hourly files and the common service reporting it.
// Collections start on the main looper, where their answers come.
class LogCollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir_ = capture_.temp().Path("Logs");
    other_dir_ = capture_.temp().Path("Other");
    std::filesystem::create_directories(log_dir_);
    std::filesystem::create_directories(other_dir_);
    g_log_dir = log_dir_;
    saved_log_dir_path_ = MutableRuntimeHooks().common_log_dir_path;
    MutableRuntimeHooks().common_log_dir_path = &TestLogDir;
  }
  void TearDown() override {
    // The common services' own hook, which later cases (log upload) ask.
    MutableRuntimeHooks().common_log_dir_path = saved_log_dir_path_;
  }

  // The path of the base logger's file of the hour holding `t`.
  std::string HourlyFile(const std::string& dir,
                         const std::string& prefix,
                         uint64_t t,
                         const std::string& suffix = ".dwelp") {
    return dir + "/" + prefix + "_" +
           base::log::FormatLogFileName(
               util::time::MakeBeijingTime(static_cast<int64_t>(t))) +
           suffix;
  }
  static std::string Touch(const std::string& path) {
    std::ofstream(path) << "log";
    return path;
  }

  // Collects on the main looper and waits for the answer there. The scope
  // is the caller's, made and ended on the main looper like the caller.
  std::optional<std::vector<std::string>> Collect(uint64_t begin,
                                                  uint64_t end) {
    std::unique_ptr<base::AsyncTaskScope> scope;
    std::optional<std::vector<std::string>> result;
    EXPECT_TRUE(RunOnMainLooper([&] {
      scope = std::make_unique<base::AsyncTaskScope>();
      CollectLogFile(*scope, begin, end,
                     [&](std::vector<std::string>& paths) { result = paths; });
    }));
    EXPECT_TRUE(WaitUntil([&] {
      bool answered = false;
      EXPECT_TRUE(RunOnMainLooper([&] { answered = result.has_value(); }));
      return answered;
    }));
    std::optional<std::vector<std::string>> answer;
    EXPECT_TRUE(RunOnMainLooper([&] {
      answer = result;
      scope.reset();
    }));
    return answer;
  }

  kevda::test::LogCaptureForTest capture_;
  // The loopers go with the case: the next one makes its own.
  base::threading::test::LooperEnvironment loopers_{/*manual_clock=*/false,
                                                    "logcollect"};
  // Each case collects by its own registrations only, and leaves the
  // process's (the upload service registers once per process) as they were.
  ScopedCollectRegistrationsForTest registrations_;
  decltype(MutableRuntimeHooks().common_log_dir_path) saved_log_dir_path_ =
      nullptr;
  std::string log_dir_;
  std::string other_dir_;
};

TEST_F(LogCollectionTest, PicksTheHourlyFilesOfTheSpan) {
  AddCollectFileRule("span", ".dwelp", "", kLogFileNameTime);
  const std::string prev22 =
      Touch(HourlyFile(log_dir_, "span", Beijing(2026, 3, 9, 22)));
  const std::string prev23 =
      Touch(HourlyFile(log_dir_, "span", Beijing(2026, 3, 9, 23)));
  const std::string h08 =
      Touch(HourlyFile(log_dir_, "span", Beijing(2026, 3, 10, 8)));
  const std::string h09 =
      Touch(HourlyFile(log_dir_, "span", Beijing(2026, 3, 10, 9)));
  const std::string h11 =
      Touch(HourlyFile(log_dir_, "span", Beijing(2026, 3, 10, 11)));
  // 10:00 has no file.

  struct Case {
    const char* name;
    uint64_t begin;
    uint64_t end;
    std::vector<std::string> expected;
  } cases[] = {
      {"one instant: its hour only",
       Beijing(2026, 3, 10, 9, 30),
       Beijing(2026, 3, 10, 9, 30),
       {h09}},
      {"hour ends inclusive, missing hour skipped",
       Beijing(2026, 3, 10, 8, 59, 59),
       Beijing(2026, 3, 10, 11),
       {h08, h09, h11}},
      {"end before begin",
       Beijing(2026, 3, 10, 11),
       Beijing(2026, 3, 10, 9),
       {}},
      {"30 hours keep the last 12",
       Beijing(2026, 3, 9, 5, 10),
       Beijing(2026, 3, 10, 11, 10),
       {prev23, h08, h09, h11}},
      {"span across midnight",
       Beijing(2026, 3, 9, 22, 30),
       Beijing(2026, 3, 10, 0, 10),
       {prev22, prev23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Collect(c.begin, c.end), c.expected);
  }
  EXPECT_EQ(capture_.Count("log duration exceeds 12 hours: begin = "), 1u);
  EXPECT_EQ(capture_.Count("invalid time: begin = "), 1u);
}

TEST_F(LogCollectionTest, FixedFilesFirstAndHourlyFilesOnce) {
  const uint64_t t = Beijing(2026, 5, 1, 14, 20);
  const std::string mmap = Touch(log_dir_ + "/fixed.log.mmap3");
  const std::string elsewhere = Touch(other_dir_ + "/installer_fixed.log");
  AddCollectFile("fixed.log.mmap3", "");
  AddCollectFile("absent.log.mmap3", "");
  AddCollectFile("installer_fixed.log", other_dir_);
  AddCollectFile("fixed.log.mmap3", "");  // twice: listed twice
  // Two rules naming the same file, and a daily file matched by every hour.
  AddCollectFileRule("dup", ".dwelp", "", kLogFileNameTime);
  AddCollectFileRule("dup", ".dwelp", log_dir_, kLogFileNameTime);
  AddCollectFileRule("setup", ".log", other_dir_, kDateOnly);
  AddCollectFileRule("odd", ".log", "",
                     9);  // unknown kinds read as the logger's text
  const std::string dup = Touch(HourlyFile(log_dir_, "dup", t));
  const std::string daily = Touch(other_dir_ + "/setup_20260501.log");
  const std::string odd = Touch(HourlyFile(log_dir_, "odd", t, ".log"));

  // Hour 13 finds the daily file, hour 14 the rest; rules keep their order.
  EXPECT_EQ(Collect(t - 3600, t),
            (std::vector<std::string>{mmap, elsewhere, mmap, daily, dup, odd}));
}

TEST_F(LogCollectionTest, WithoutTheCommonServiceOnlyExplicitDirectoriesCount) {
  MutableRuntimeHooks().common_log_dir_path = nullptr;
  const uint64_t t = Beijing(2026, 6, 2, 7, 5);
  AddCollectFileRule("nosvc", ".dwelp", "", kLogFileNameTime);
  AddCollectFileRule("nosvc_other", ".dwelp", other_dir_, kLogFileNameTime);
  Touch(HourlyFile(log_dir_, "nosvc", t));
  const std::string other = Touch(HourlyFile(other_dir_, "nosvc_other", t));

  EXPECT_EQ(Collect(t, t), std::vector<std::string>{other});
  EXPECT_EQ(capture_.Count("common biz service is null, need check!!!"), 1u);
}

TEST_F(LogCollectionTest, NoAnswerOffTheMainLooperOrAfterTheScopeWasReset) {
  const uint64_t t = Beijing(2026, 7, 3, 3);
  AddCollectFileRule("noanswer", ".dwelp", "", kLogFileNameTime);
  Touch(HourlyFile(log_dir_, "noanswer", t));
  int answers = 0;
  auto count = [&](std::vector<std::string>&) { ++answers; };

  // Off the main looper: this test's thread, and one of its own.
  base::AsyncTaskScope worker_scope;
  CollectLogFile(worker_scope, t, t, count);
  std::thread([&] { CollectLogFile(worker_scope, t, t, count); }).join();
  EXPECT_EQ(capture_.Count("should collect in main thread"), 2u);

  // Both in one task of the main looper, so that no reply can come between
  // the collection and the scope's end.
  base::AsyncTaskScope reset_scope;
  ASSERT_TRUE(RunOnMainLooper([&] {
    CollectLogFile(reset_scope, t, t, count);
    reset_scope.Reset();
    base::AsyncTaskScope gone_scope;
    CollectLogFile(gone_scope, t, t, count);
  }));

  // Dropped replies never run, whenever their tasks end.
  EXPECT_EQ(Collect(t, t)->size(), 1u);
  EXPECT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  int counted = -1;
  ASSERT_TRUE(RunOnMainLooper([&] { counted = answers; }));
  EXPECT_EQ(counted, 0);
}

}  // namespace
}  // namespace kevda::utils::log_collection
