/*
 * Exercises the holder's locked operations one at a time, then lets eight threads race for a
 * single transition.
 */
#include "base/state_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/threading/empty_mutex.h"

namespace base {
namespace {

// Any type with == that can be copied and moved serves as a state; a plain enum is enough here.
enum class Phase { kIdle, kRunning, kDone };

TEST(StateHolderTest, SetTestAndCompareAndSet) {
  StateHolder<Phase, std::mutex> holder(Phase::kIdle);
  EXPECT_TRUE(holder.IsState(Phase::kIdle));
  EXPECT_EQ(holder.SetState(Phase::kRunning),
            Phase::kIdle);  // returns the old one
  EXPECT_EQ(holder.GetState(), Phase::kRunning);

  EXPECT_FALSE(holder.SetStateIfDifferent(Phase::kRunning));
  EXPECT_TRUE(holder.SetStateIfDifferent(Phase::kDone));
  EXPECT_TRUE(holder.IsState(Phase::kDone));

  struct Case {
    Phase current, expected, desired;
    bool changes;
  };
  // The second row expects kRunning while the holder is kIdle, so the call returns false and kIdle
  // must remain.
  for (const Case& c :
       {Case{Phase::kIdle, Phase::kIdle, Phase::kRunning, true},
        Case{Phase::kIdle, Phase::kRunning, Phase::kDone, false},
        Case{Phase::kDone, Phase::kDone, Phase::kIdle, true}}) {
    holder.SetState(c.current);
    EXPECT_EQ(holder.CompareAndSetState(c.expected, c.desired), c.changes);
    EXPECT_EQ(holder.GetState(), c.changes ? c.desired : c.current);
  }

  // The mutex type is a template parameter; the compare logic stays the same, so 3 matches and
  // becomes 4.
  StateHolder<int, empty_mutex> single_threaded(3);
  EXPECT_TRUE(single_threaded.CompareAndSetState(3, 4));
  EXPECT_EQ(single_threaded.GetState(), 4);
}

TEST(StateHolderTest, OnlyOneRacingStepWins) {
  StateHolder<Phase> holder(Phase::kRunning);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // A cancel and several late answers race to end the same run.
    threads.emplace_back([&] {
      // Compare and store share one lock: the first thread in finds kRunning and stores kDone, and
      // the other seven then fail the comparison.
      if (holder.CompareAndSetState(Phase::kRunning, Phase::kDone))
        ++winners;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace base
