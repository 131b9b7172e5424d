#include "base/threading/looper_test_util.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_internal.h"
#include "util/scoped_env_for_test.h"

namespace base::threading {
namespace {

TEST(OnMainLooperTest, HandsBackWhatTheTaskReturnedOnTheMainLooper) {
  test::LooperEnvironment loopers;
  const std::shared_ptr<Looper> main = LooperThread::MainLooper();
  ASSERT_TRUE(main);
  // A result that can only be moved comes back whole.
  auto [ran_on, value] = test::OnMainLooper([] {
    return std::make_pair(std::this_thread::get_id(), std::make_unique<int>(7));
  });
  EXPECT_EQ(ran_on, main->thread_id());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  // From a task of the main looper it runs at once instead of waiting for
  // itself.
  int inner = 0;
  ASSERT_TRUE(test::RunOnMainLooper(
      [&] { inner = test::OnMainLooper([] { return 3; }); }));
  EXPECT_EQ(inner, 3);
}

TEST(OnMainLooperDeathTest, WithoutAMainLooperItAbortsSayingSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LooperThread::UnInitializeLoopers();
        test::OnMainLooper([] { return 1; });
      },
      "OnMainLooper: the main looper is missing or stopped");
}

// The abort tells a looper that one task holds (it started nothing since)
// from a starved one, and names the holder when the looper is watched.
TEST(RunOnLooperDeathTest, ATaskNotRunInTimeAbortsNamingWhatHoldsTheLooper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::LooperEnvironment loopers;
        const std::shared_ptr<Looper> file = LooperThread::FileLooper();
        internal::SetWatched(*file, true);
        test::LooperHold hold(file);
        test::RunOnLooper(
            file, [] {}, 50);
      },
      "RunOnLooper: looper [^ ]+ did not run the task in [0-9]+ ms.*"
      "RunOnLooper: it started 0 tasks meanwhile.*"
      "RunOnLooper: running for [0-9]+ ms a task from "
      "[^ ]*looper_test_util\\.h:[0-9]+");
}

// While held, the looper runs nothing else: work posted meanwhile waits
// behind the hold, `first` ran in the holding task, and Release lets the
// queue go on in order.
TEST(LooperHoldTest, TheLooperRunsNothingUntilReleased) {
  test::LooperEnvironment loopers;
  const std::shared_ptr<Looper> file = LooperThread::FileLooper();
  ASSERT_TRUE(file);
  std::vector<int> order;  // file looper until the hold is released
  std::atomic<bool> behind_ran{false};
  {
    test::LooperHold hold(file, [&] { order.push_back(1); });
    file->PostTask(FROM_HERE, [&] {
      order.push_back(2);
      behind_ran = true;
    });
    // Held: the task queued behind cannot have run, whatever the timing.
    EXPECT_FALSE(behind_ran.load());
    hold.Release();
    hold.Release();  // a second release does nothing
    ASSERT_TRUE(test::RunLooperUntilIdle(file));
  }
  EXPECT_TRUE(behind_ran.load());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(LooperHoldDeathTest, WithoutALooperItAbortsSayingSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ test::LooperHold hold(nullptr); },
               "LooperHold: the looper is missing");
}

// The factor is read once a process, so each value is tried in a child of
// its own (the threadsafe style starts the program afresh with the
// parent's environment). A value that is not a plain number of at least 1
// must leave the waits as they are: never shorter than the bounds the
// tests were written with.
TEST(TestTimeFactorDeathTest, StretchesTheWaitsByTheBuildsFactorOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // null: not set
    double factor;
  };
  const Case cases[] = {
      {nullptr, 1}, {"", 1},   {"3", 3},   {"2.5", 2.5}, {"0.5", 1}, {"0", 1},
      {"-4", 1},    {"4x", 1}, {"abc", 1}, {"1e9", 1},   {"nan", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    util::ScopedEnvForTest env("TAVELIN_TEST_TIME_FACTOR", c.value);
    EXPECT_EXIT(
        {
          bool ok = test::TestTimeFactor() == c.factor;
          // A wait that never comes true lasts its whole stretched bound.
          const auto began = std::chrono::steady_clock::now();
          ok = !test::WaitUntil([] { return false; }, 40) && ok;
          const auto waited = std::chrono::steady_clock::now() - began;
          ok = waited >= std::chrono::milliseconds(
                             static_cast<int64_t>(40 * c.factor)) &&
               ok;
          std::fprintf(
              stderr, "factor %g, waited %lld ms\n", test::TestTimeFactor(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(waited)
                      .count()));
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace base::threading
