#include "kevda/services/media/media_engine_log_manager.h"
#include "vomrex/vomrex_test_hooks.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/vomrex_data.h"
#include "kevda/av/vomrex_engine.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "util/time/time_util.h"
#include "vomrex/vomrex.h"

namespace kevda {
namespace {

using base::threading::LooperThread;
using base::threading::test::LooperEnvironment;
using base::threading::test::OnMainLooper;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::RunOnMainLooper;
using std::chrono::milliseconds;

constexpr int32_t kEngineLogHourMs = 3600 * 1000;
constexpr char kEngineLogUpdateLine[] = "Vomrex Log path will update after: ";

// Seconds since the epoch of a time of day in UTC+8.
int64_t EngineLogBeijing(int year,
                         int month,
                         int day,
                         int hour,
                         int minute,
                         int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm)) - 8 * 3600;
}

// The process's time zone for one case; null keeps it. Set before the case
// starts a thread, and put back after they all ended, since the C library's
// zone is no thread's to change under the others.
class EngineLogTimeZone {
 public:
  explicit EngineLogTimeZone(const char* zone) : zone_(zone) {
    if (zone_ == nullptr)
      return;
    if (const char* old = ::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    ::setenv("TZ", zone_, 1);
    ::tzset();
  }
  ~EngineLogTimeZone() {
    if (zone_ == nullptr)
      return;
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  EngineLogTimeZone(const EngineLogTimeZone&) = delete;
  EngineLogTimeZone& operator=(const EngineLogTimeZone&) = delete;

 private:
  const char* zone_;
  bool had_ = false;
  std::string old_;
};

// The library started as the media service finds it, its log and the
// application's log in a folder of the case's own, the loopers on a manual
// clock and a wall clock the case sets.
class MediaEngineLogManagerTest : public ::testing::Test {
 protected:
  explicit MediaEngineLogManagerTest(const char* zone = nullptr)
      : zone_(zone) {}

  void SetUp() override {
    // Folders a finished start-up recorded belong to no runtime here.
    if (Runtime::StartupConfig().app_directory.empty())
      InitEnvironmentDirs("", "");
    ASSERT_EQ(GetLogDirectoryPath(), log_.dir() + "/");
    vomrex_test_reset();
    ASSERT_EQ(av::StartUp(), 0);
  }

  void TearDown() override {
    // The library lets go of its file before the folder goes.
    vomrex_test_reset();
  }

  std::shared_ptr<MediaEngineLogManager> MakeManager() {
    return std::make_shared<MediaEngineLogManager>(
        [this] { return wall_.load(); });
  }

  void Start(const std::shared_ptr<MediaEngineLogManager>& manager) {
    ASSERT_TRUE(RunOnMainLooper([&] { manager->Start(); }));
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
  }

  // Moves both clocks on; the switch the timer posts has run on return.
  void Advance(int32_t ms) {
    elapsed_ms_ += ms;
    wall_ = wall_start_ + elapsed_ms_ / 1000;
    loopers_.clock()->Advance(milliseconds(ms));
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
  }

  static std::string LibraryLogPath() {
    return vomrex::vomrex_data(vomrex_get_property("logger.log-path"))
        .ToString();
  }

  std::string FileOfHour(const std::string& hour) const {
    return log_.dir() + "/vomrex_" + hour + ".dwelp";
  }

  EngineLogTimeZone zone_;
  kevda::test::LogCaptureForTest log_;
  LooperEnvironment loopers_{/*manual_clock=*/true, "media log"};
  void SetWall(int64_t seconds) {
    wall_start_ = seconds;
    elapsed_ms_ = 0;
    wall_ = seconds;
  }

  // The wall clock counts whole seconds, as the manager reads it, from
  // `wall_start_` on as far as the manual clock moved.
  std::atomic<int64_t> wall_{0};
  int64_t wall_start_ = 0;
  int64_t elapsed_ms_ = 0;
};

struct EngineLogHourCase {
  const char* name;
  const char* zone;  // null: the process's own
  int starts;        // sign-ins in a row
  int64_t at;
  const char* hour;
  int32_t delay_ms;
  const char* next_hour;
};

void PrintTo(const EngineLogHourCase& c, std::ostream* out) {
  *out << c.name;
}

class MediaEngineLogHourTest
    : public MediaEngineLogManagerTest,
      public ::testing::WithParamInterface<EngineLogHourCase> {
 protected:
  MediaEngineLogHourTest()
      : MediaEngineLogManagerTest(
            ::testing::WithParamInterface<EngineLogHourCase>::GetParam().zone) {
  }
};

// Each sign-in points the library at the current hour's file at once; then
// the one timer switches to the next hour's file exactly at the full hour of
// UTC+8, and from there waits a full hour.
TEST_P(MediaEngineLogHourTest, SwitchesAtTheFullHourOfUtcPlusEight) {
  const EngineLogHourCase& c = GetParam();
  SetWall(c.at);
  if (c.zone != nullptr) {
    // The local clock really is off UTC+8 by half an hour.
    ASSERT_NE(util::time::MakeTime(c.at).minute,
              util::time::MakeBeijingTime(c.at).minute);
  }
  std::shared_ptr<MediaEngineLogManager> manager = MakeManager();
  for (int i = 0; i < c.starts; ++i)
    Start(manager);

  EXPECT_EQ(LibraryLogPath(), FileOfHour(c.hour));
  // The library opened it: its lines go there.
  EXPECT_TRUE(std::filesystem::exists(FileOfHour(c.hour)));
  EXPECT_EQ(
      log_.Count(kEngineLogUpdateLine + std::to_string(c.delay_ms) + " ms"),
      static_cast<size_t>(c.starts));

  // Not a millisecond early.
  Advance(c.delay_ms - 1);
  EXPECT_EQ(LibraryLogPath(), FileOfHour(c.hour));
  EXPECT_EQ(log_.Count(kEngineLogUpdateLine), static_cast<size_t>(c.starts));

  // One switch, however many sign-ins armed the timer.
  Advance(1);
  EXPECT_EQ(LibraryLogPath(), FileOfHour(c.next_hour));
  EXPECT_TRUE(std::filesystem::exists(FileOfHour(c.next_hour)));
  EXPECT_EQ(log_.Count(kEngineLogUpdateLine),
            static_cast<size_t>(c.starts) + 1);
  EXPECT_EQ(
      log_.Count(kEngineLogUpdateLine + std::to_string(kEngineLogHourMs) +
                 " ms"),
      (c.delay_ms == kEngineLogHourMs ? static_cast<size_t>(c.starts) : 0u) +
          1);

  ASSERT_TRUE(RunOnMainLooper([&] { manager.reset(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Hours,
    MediaEngineLogHourTest,
    ::testing::Values(
        EngineLogHourCase{"HalfAMinuteBefore", nullptr, 1,
                          EngineLogBeijing(2026, 3, 10, 10, 59, 30),
                          "2026031010", 30000, "2026031011"},
        EngineLogHourCase{"OnTheHour", nullptr, 1,
                          EngineLogBeijing(2026, 3, 10, 12, 0, 0), "2026031012",
                          kEngineLogHourMs, "2026031013"},
        EngineLogHourCase{"TwoSignIns", nullptr, 2,
                          EngineLogBeijing(2026, 3, 10, 10, 59, 30),
                          "2026031010", 30000, "2026031011"},
        // The day of UTC+8 ends while UTC's is still on.
        EngineLogHourCase{"MidnightOfUtcPlusEight", nullptr, 1,
                          EngineLogBeijing(2026, 3, 10, 23, 59, 30),
                          "2026031023", 30000, "2026031100"},
        // 08:29:30 local: the local hour would end in 30 minutes.
        EngineLogHourCase{"ZoneOfUtcPlusFiveThirty", "IST-5:30", 1,
                          EngineLogBeijing(2026, 3, 10, 10, 59, 30),
                          "2026031010", 30000, "2026031011"}),
    [](const ::testing::TestParamInfo<EngineLogHourCase>& info) {
      return std::string(info.param.name);
    });

// A manager released while its update waits on the file looper leaves the
// library where it was, and arms nothing.
TEST_F(MediaEngineLogManagerTest, AReleasedManagerLeavesThePath) {
  SetWall(EngineLogBeijing(2026, 3, 10, 10, 59, 30));
  const std::string before = LibraryLogPath();
  ASSERT_NE(before, FileOfHour("2026031010"));

  // The file looper is held until the manager is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LooperThread::FileLooper()->PostTask(FROM_HERE,
                                       [released] { released.wait(); });
  std::shared_ptr<MediaEngineLogManager> manager = MakeManager();
  ASSERT_TRUE(RunOnMainLooper([&] {
    manager->Start();
    manager.reset();
  }));
  release.set_value();
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));

  EXPECT_EQ(LibraryLogPath(), before);
  EXPECT_FALSE(std::filesystem::exists(FileOfHour("2026031010")));
  EXPECT_EQ(log_.Count(kEngineLogUpdateLine), 0u);
  EXPECT_EQ(log_.Count("Starts vomrex log manager"), 1u);
}

}  // namespace
}  // namespace kevda
