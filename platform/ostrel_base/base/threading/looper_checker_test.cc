#include "base/threading/looper_checker.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::threading {
namespace {

// Runs `body` on the main looper and waits for it.
template <typename F>
void OnMain(F&& body) {
  std::shared_ptr<Looper> main = LooperThread::MainLooper();
  ASSERT_TRUE(main);
  bool ran = false;
  main->PostTask(FROM_HERE, [&] {
    body();
    ran = true;
  });
  ASSERT_TRUE(test::RunLooperUntilIdle(main));
  EXPECT_TRUE(ran);
}

TEST(LooperCheckerTest, PassesOnItsLooperAndWithoutOne) {
  const LooperChecker main_unit("MainUnit");
  const LooperChecker io_unit("IoUnit", kIOLooperId);
  // No loopers: one thread is all there is.
  EXPECT_TRUE(main_unit.IsOnLooper());
  CHECK_ON_LOOPER(main_unit, "Entry");
  {
    test::LooperEnvironment loopers;
    EXPECT_FALSE(main_unit.IsOnLooper());
    EXPECT_FALSE(io_unit.IsOnLooper());
    OnMain([&] {
      EXPECT_TRUE(main_unit.IsOnLooper());
      EXPECT_FALSE(io_unit.IsOnLooper());
      CHECK_ON_LOOPER(main_unit, "Entry");
    });
  }
  // The loopers are gone with the case: the unit outlives them.
  EXPECT_TRUE(main_unit.IsOnLooper());
}

TEST(LooperCheckerDeathTest, ACallOffTheLooperNamesTheUnitAndTheEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LooperChecker checker("FavoritesService");
  EXPECT_DEATH(
      {
        test::LooperEnvironment loopers;
        // Another thread than the test's, as a host's worker would be.
        std::thread([&] { CHECK_ON_LOOPER(checker, "AddFavorite"); }).join();
      },
      "FavoritesService::AddFavorite called on thread .* off its looper "
      "test-main");
}

}  // namespace
}  // namespace base::threading
