#include "quenmark/include/memory_util.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace tv {
namespace {

void CountRelease(void* ctx) {
  ++*static_cast<std::atomic<int>*>(ctx);
}

TEST(ArcEntityTest, ReleasesOnceWhenTheLastHolderGoesOnThatThread) {
  std::atomic<int> released{0};
  auto* descriptor = new ArcDescriptor{nullptr, &released, &CountRelease};
  ArcEntity first = MakeArcEntity(descriptor);
  ArcEntity second = first;
  first.reset();
  EXPECT_EQ(released, 0);

  // The last copy goes on another thread: the release runs there, once.
  std::thread::id released_on;
  std::thread other([&, held = std::move(second)]() mutable {
    held.reset();
    released_on = std::this_thread::get_id();
  });
  std::thread::id other_id = other.get_id();
  other.join();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(released_on, other_id);
}

TEST(ArcEntityTest, NullReleaseStillFreesAndNullDescriptorGivesNothing) {
  // Freed without a release function: the leak checker would report it
  // otherwise.
  MakeArcEntity(new ArcDescriptor{nullptr, nullptr, nullptr});
  EXPECT_EQ(MakeArcEntity(nullptr), nullptr);
}

TEST(RetainUntilNextLoopTest, ValueLivesUntilTheLooperRanItsNextTask) {
  auto looper = base::threading::LooperThread::Create("retain");
  std::weak_ptr<std::string> watch;
  bool readable_after_call = false;
  std::string text_seen;
  looper->PostTask(FROM_HERE, [&] {
    std::string text = "kept";
    watch = RetainUntilNextLoop(text);
    readable_after_call = !watch.expired();
    text_seen = *watch.lock();
  });
  ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(looper));
  EXPECT_TRUE(readable_after_call);
  EXPECT_EQ(text_seen, "kept");
  EXPECT_TRUE(watch.expired());
  looper->Quit();
}

TEST(RetainUntilNextLoopTest, ThreadWithoutLooperKeepsTheLastValue) {
  std::thread plain([] {
    ASSERT_EQ(base::threading::LooperThread::CurrentLooper(), nullptr);
    auto buffer = std::make_unique<char[]>(4);
    std::weak_ptr<std::unique_ptr<char[]>> first = RetainUntilNextLoop(buffer);
    EXPECT_FALSE(first.expired());
    std::string next = "next";
    std::weak_ptr<std::string> second = RetainUntilNextLoop(next);
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(second.expired());
  });
  plain.join();
}

TEST(RetainUntilNextLoopTest, StoppedLooperStillKeepsTheValue) {
  // A looper bound to this thread that no longer takes tasks: the posted
  // keep-alive is dropped at once, so the thread keeps the value instead.
  std::thread bound([] {
    auto looper =
        base::threading::LooperThread::CreateOnCurrentThread("retain-bound");
    looper->Quit();
    std::string text = "still here";
    std::weak_ptr<std::string> watch = RetainUntilNextLoop(text);
    EXPECT_FALSE(watch.expired());
  });
  bound.join();
}

}  // namespace
}  // namespace tv
