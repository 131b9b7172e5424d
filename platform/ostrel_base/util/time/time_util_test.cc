#include "util/time/time_util.h"

#include <gtest/gtest.h>

namespace util::time {
namespace {

TEST(TimeUtilTest, BeijingTimeIsUtcPlusEight) {
  // 2026-12-17 23:30:15 UTC is 2026-12-18 07:30:15 in Beijing, a Friday.
  const TimeStruct t = MakeBeijingTime(1797550215);
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 12);
  EXPECT_EQ(t.day, 18);
  EXPECT_EQ(t.hour, 7);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 15);
  EXPECT_EQ(t.day_of_week, 5);
  const TimeStruct epoch = MakeTimeZoneTime(0, 0);
  EXPECT_EQ(epoch.year, 1970);
  EXPECT_EQ(epoch.hour, 0);
}

TEST(TimeUtilTest, ServerTimeFollowsTheLearntOffset) {
  const int64_t now = GetTimestamp();
  SetServerTimestamp(now + 3600);
  EXPECT_NEAR(static_cast<double>(GetServerTimestamp()),
              static_cast<double>(now + 3600), 2);
  EXPECT_NEAR(static_cast<double>(GetServerTimestampMsec() / 1000),
              static_cast<double>(now + 3600), 2);
  SetServerTimestamp(GetTimestamp());
  EXPECT_LE(GetTickTimestampMsec(), GetTickTimestampMsec());
}

}  // namespace
}  // namespace util::time
