/*
 * Checks the hourly switch on a looper with time under the test's control, and the delay
 * arithmetic on its own. The service reads `now` to name the file while its timer falls due by the
 * manual clock, so the switch case has to move both.
 */
#include "kevda/net/quic/quic_log_service.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/net/quic/quic_test_util_for_test.h"

namespace kevda::net {
namespace {

// Seconds of a wall-clock time given in UTC+8.
int64_t BeijingSeconds(int year,
                       int month,
                       int day,
                       int hour,
                       int minute,
                       int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm takes the fields as UTC, so the eight hours come off afterwards: 10:59:59 in UTC+8 is
  // 02:59:59 UTC.
  return static_cast<int64_t>(timegm(&t)) - 8 * 3600;
}

TEST(QuicLogServiceTest, OpensTheHoursFileAndSwitchesAtTheNextHour) {
  // The switch's timer falls due by this clock: the case moves time on.
  base::threading::test::ManualClock clock;
  const int64_t start = BeijingSeconds(2026, 12, 17, 10, 59, 59);
  std::atomic<int64_t> now{start};
  std::mutex mutex;
  std::vector<std::string> paths;
  auto looper = base::threading::LooperThread::Create("quic-log-test");
  std::unique_ptr<QuicLogService> service;
  uint64_t first_delay = 0;
  test::RunOn(looper, [&] {
    service = std::make_unique<QuicLogService>(
        "quic", "/logs", [&] { return now.load(); },
        [&](const std::string& path) {
          // The switch runs on the looper's thread while the test thread reads `paths`.
          std::lock_guard<std::mutex> lock(mutex);
          paths.push_back(path);
        },
        looper);
    service->Update();
    first_delay = service->last_delay_ms();
  });
  EXPECT_EQ(first_delay, 1000u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(paths, (std::vector<std::string>{"/logs/quic_2026121710.log"}));
  }
  // When the timer fires the clock shows the full hour.
  now = start + 1;
  // `now` has moved already. In the other order Update could still read 10:59:59 and open the 10
  // o'clock file a second time.
  clock.Advance(std::chrono::milliseconds(first_delay));
  uint64_t second_delay = 0;
  test::RunOn(looper, [&] {
    second_delay = service->last_delay_ms();
    // Destroyed on the looper its timer runs on, and before the locals that its callbacks capture
    // by reference.
    service.reset();
  });
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(paths, (std::vector<std::string>{"/logs/quic_2026121710.log",
                                             "/logs/quic_2026121711.log"}));
  EXPECT_EQ(second_delay, 3600000u);
}

TEST(QuicLogServiceTest, DelayToTheNextFullHour) {
  const int64_t hour = BeijingSeconds(2026, 12, 17, 10, 0, 0);
  struct Case {
    int64_t offset;
    uint64_t delay_ms;
  };
  // The full hour itself, the second after it, its middle and its last second; on the hour the
  // delay is 3600000, not 0.
  for (const Case& c : {Case{0, 3600000}, Case{1, 3599000}, Case{1800, 1800000},
                        Case{3599, 1000}}) {
    EXPECT_EQ(QuicLogService::DelayToNextHourMs(hour + c.offset), c.delay_ms)
        << c.offset;
  }
}

}  // namespace
}  // namespace kevda::net
