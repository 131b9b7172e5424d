/*
 * Feeds a RepeatedLines made-up clock values, so whole periods pass without waiting. Take gets a
 * line and a time in milliseconds and answers with the lines to write now; both tests check those
 * answers within a period and once it has ended.
 */
#include "base/log/repeated_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::log {
namespace {

TEST(RepeatedLinesTest, RepeatsBecomeOneLineWithACountPerPeriod) {
  RepeatedLines lines("page call refusals");
  using Lines = std::vector<std::string>;
  EXPECT_EQ(lines.Take("a", 1000), Lines{"a"});
  // The last repeat comes at 10998, which has to lie before 1000 + kRepeatPeriodMs for the count
  // below to reach 9999.
  for (int i = 0; i < 9999; ++i)
    ASSERT_EQ(lines.Take("a", 1000 + i), Lines{});
  EXPECT_EQ(lines.Take("b", 2000), Lines{"b"});
  EXPECT_EQ(lines.Take("b", 1000 + kRepeatPeriodMs - 1), Lines{});
  // The first line after the period brings the counts, then itself.
  EXPECT_EQ(lines.Take("a", 1000 + kRepeatPeriodMs),
            (Lines{"a (repeated 9999 times)", "b (repeated 1 times)", "a"}));
  // A quiet period has nothing to tell.
  EXPECT_EQ(lines.Take("c", 1000 + 2 * kRepeatPeriodMs), Lines{"c"});
}

TEST(RepeatedLinesTest, VariedLinesBeyondTheBudgetAreOnlyCounted) {
  RepeatedLines lines("page call refusals");
  size_t written = 0;
  // The time stands still, so one period's budget covers the whole loop.
  for (int i = 0; i < 10000; ++i)
    written += lines.Take("refused " + std::to_string(i), 5).size();
  EXPECT_EQ(written, kDistinctLinesPerPeriod);
  const std::vector<std::string> next =
      lines.Take("later", 5 + kRepeatPeriodMs);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0], "page call refusals: " +
                         std::to_string(10000 - kDistinctLinesPerPeriod) +
                         " more not written");
  EXPECT_EQ(next[1], "later");
}

}  // namespace
}  // namespace base::log
