#include "base/threading/looper_test_util.h"

#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/threading/looper.h"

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

}  // namespace
}  // namespace base::threading
