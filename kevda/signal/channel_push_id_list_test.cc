/*
 * Tests the duplicate filter against a clock set by hand: the list reads now_ on demand, so a test
 * moves time by assigning it.
 */
#include "kevda/signal/channel_push_id_list.h"

#include <gtest/gtest.h>

#include <string>

namespace kevda::signal {
namespace {

class PushIdListTest : public ::testing::Test {
 protected:
  PushIdListTest() : list_([this] { return now_; }) {}
  uint64_t now_ = 1000;
  ChannelPushIdList list_;
};

TEST_F(PushIdListTest, RepeatsAreDuplicatesButEmptyIdsNever) {
  EXPECT_FALSE(list_.Checks("a"));
  EXPECT_TRUE(list_.Checks("a"));
  EXPECT_FALSE(list_.Checks(""));
  EXPECT_FALSE(list_.Checks(""));
}

TEST_F(PushIdListTest, SixtyIdsKeepTheLatestGenerations) {
  // Id 51 drops 1 to 25, so 26 to 60 remain after the loop.
  for (int i = 1; i <= 60; ++i)
    ASSERT_FALSE(list_.Checks(std::to_string(i)));
  EXPECT_TRUE(list_.Checks("30"));
  EXPECT_TRUE(list_.Checks("26"));
  EXPECT_FALSE(list_.Checks("25"));
  EXPECT_FALSE(list_.Checks("10"));
}

TEST_F(PushIdListTest, FiftyIdleHoursForgetEverything) {
  EXPECT_FALSE(list_.Checks("old"));
  now_ += ChannelPushIdList::kIdleResetSeconds - 1;
  // A repeat returns before last_check_ is updated, so "new" is still measured from "old": 179999
  // seconds, one short of the reset.
  EXPECT_TRUE(list_.Checks("old"));
  EXPECT_FALSE(list_.Checks("new"));
  now_ += ChannelPushIdList::kIdleResetSeconds;
  // The repeat test comes before the clock test.
  EXPECT_TRUE(list_.Checks("old"));
  EXPECT_FALSE(list_.Checks("newer"));
  EXPECT_FALSE(list_.Checks("old"));
  now_ = 5;  // the clock set back empties the filter too
  EXPECT_FALSE(list_.Checks("other"));
  EXPECT_FALSE(list_.Checks("newer"));
}

}  // namespace
}  // namespace kevda::signal
