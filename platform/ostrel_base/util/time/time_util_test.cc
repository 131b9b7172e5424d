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
  // The server's time runs on from the moment it was learnt, so it is the
  // learnt value plus whatever time passed, however busy the machine.
  const int64_t learnt = GetTimestamp() + 3600;
  const int64_t start_ms = GetTickTimestampMsec();
  SetServerTimestamp(learnt);
  const int64_t server = GetServerTimestamp();
  const int64_t server_ms = GetServerTimestampMsec();
  const int64_t passed = (GetTickTimestampMsec() - start_ms) / 1000 + 1;
  EXPECT_GE(server, learnt);
  EXPECT_LE(server, learnt + passed);
  EXPECT_GE(server_ms / 1000, learnt);
  EXPECT_LE(server_ms / 1000, learnt + passed);
  SetServerTimestamp(GetTimestamp());
  EXPECT_LE(GetTickTimestampMsec(), GetTickTimestampMsec());
}

}  // namespace
}  // namespace util::time
