/*
 * Checks on which thread posted work runs or is destroyed, and in what order. The cases note
 * thread ids and step numbers in locals that the queued tasks capture by reference, so each case
 * with a main looper drains it with RunLooperUntilIdle before it reads them. LooperEnvironment
 * sets up and stops the loopers per case; the case without a main looper arranges that state
 * itself, round by round.
 */
#include "base/threading/main_looper.h"

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::threading {
namespace {

// Notes the thread it is destroyed on, to tell a task dropped on the caller
// from one dropped on the looper.
class DestroyedOn {
 public:
  explicit DestroyedOn(std::thread::id* where) : where_(where) {}
  // Clears the source, so of all the moves a closure goes through only the last holder reports.
  // Without this a moved-from temporary would write the posting thread's id.
  DestroyedOn(DestroyedOn&& other) noexcept
      : where_(std::exchange(other.where_, nullptr)) {}
  DestroyedOn(const DestroyedOn&) = delete;
  ~DestroyedOn() {
    if (where_)
      *where_ = std::this_thread::get_id();
  }

 private:
  std::thread::id* where_;
};

struct Owner {
  void Record() { ran_on = std::this_thread::get_id(); }
  std::thread::id ran_on;
};

TEST(MainLooperTest, WorkFromAnyThreadRunsOnTheMainLooperInPostingOrder) {
  test::LooperEnvironment loopers;
  std::shared_ptr<Looper> main = LooperThread::MainLooper();
  ASSERT_TRUE(main);
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto note = [&](int step) {
    return [&, step] {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(step);
      threads.push_back(std::this_thread::get_id());
    };
  };
  // The join puts all three posts in the queue before the drain below begins.
  std::thread([&] {
    for (int step = 0; step < 3; ++step)
      EXPECT_TRUE(PostToMainLooper(FROM_HERE, note(step)));
  }).join();
  ASSERT_TRUE(test::RunLooperUntilIdle(main));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (std::thread::id thread : threads)
    EXPECT_EQ(thread, main->thread_id());
}

TEST(MainLooperTest, OnTheMainLooperTheWorkIsQueuedNotRunInline) {
  test::LooperEnvironment loopers;
  std::vector<int> order;
  ASSERT_TRUE(test::RunOnMainLooper([&] {
    order.push_back(1);
    EXPECT_TRUE(PostToMainLooper(FROM_HERE, [&] { order.push_back(3); }));
    // Runs before the queued 3 even though it comes after the post; an inline run would give 1, 3,
    // 2.
    order.push_back(2);
  }));
  ASSERT_TRUE(test::RunLooperUntilIdle(LooperThread::MainLooper()));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainLooperTest, WithoutAMainLooperTheWorkIsDroppedOnTheCaller) {
  // Before the loopers, after them, and with the options leaving it out.
  for (int round = 0; round < 3; ++round) {
    // Round 0 starts no loopers, round 1 has just destroyed its environment, and round 2 starts
    // loopers without a main one.
    SCOPED_TRACE(round);
    std::unique_ptr<test::LooperEnvironment> gone;
    if (round == 1) {
      gone = std::make_unique<test::LooperEnvironment>();
      gone.reset();
    }
    if (round == 2) {
      LooperThread::InitializeLoopers(
          "nomain", LooperOptions{false, true, true, true, false, true, 1});
    }
    std::thread::id dropped_on;
    bool ran = false;
    auto owner = std::make_shared<Owner>();
    EXPECT_FALSE(PostToMainLooper(
        FROM_HERE, [&ran, guard = DestroyedOn(&dropped_on)] { ran = true; }));
    EXPECT_FALSE(PostToMainLooper(FROM_HERE, std::weak_ptr<Owner>(owner),
                                  &Owner::Record));
    EXPECT_FALSE(ran);
    // The closure is gone by the end of the posting statement, so the id is already written here
    // without any wait.
    EXPECT_EQ(dropped_on, std::this_thread::get_id());
    // The owner is still alive, so a default id means the task was dropped for want of a looper
    // and not for an expired owner.
    EXPECT_EQ(owner->ran_on, std::thread::id());
    if (round == 2)
      LooperThread::UnInitializeLoopers();
  }
}

TEST(MainLooperTest, AnOwnersWorkRunsOnlyWhileItLivesAndKeepsItAlive) {
  test::LooperEnvironment loopers;
  std::shared_ptr<Looper> main = LooperThread::MainLooper();
  auto alive = std::make_shared<Owner>();
  auto going = std::make_shared<Owner>();
  const std::weak_ptr<Owner> watch = alive;
  // Holds the looper until every hand-over is queued and `going` is gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  main->PostTask(FROM_HERE, [released] { released.wait(); });
  std::thread::id recorded;
  bool kept_alive = false;
  bool going_ran = false;
  std::thread::id dropped_on;
  std::thread([&] {
    EXPECT_TRUE(PostToMainLooper(FROM_HERE, std::weak_ptr<Owner>(alive),
                                 &Owner::Record));
    // Queued after Record, so it reads the id that Record stored on the same owner.
    EXPECT_TRUE(PostToMainLooper(FROM_HERE, std::weak_ptr<Owner>(alive),
                                 [&](Owner* self) {
                                   recorded = self->ran_on;
                                   // The last outside reference goes here:
                                   // the task still holds the owner.
                                   alive.reset();
                                   kept_alive = !watch.expired();
                                 }));
    EXPECT_TRUE(PostToMainLooper(FROM_HERE, std::weak_ptr<Owner>(going),
                                 [&going_ran, guard = DestroyedOn(&dropped_on)](
                                     Owner*) { going_ran = true; }));
  }).join();
  // Must come before the release: the looper is still held, so the third task is certain to find
  // its owner expired.
  going.reset();
  release.set_value();
  ASSERT_TRUE(test::RunLooperUntilIdle(main));
  EXPECT_EQ(recorded, main->thread_id());
  EXPECT_TRUE(kept_alive);
  // The running task held the last reference, so the owner went when that task finished.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(going_ran);
  // The post succeeded, so the guard travelled with the queued task and was destroyed on the
  // looper, not on the posting thread.
  EXPECT_EQ(dropped_on, main->thread_id());
}

}  // namespace
}  // namespace base::threading
