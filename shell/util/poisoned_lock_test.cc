/*
 * Checks when giving up a guard poisons the lock: an exception thrown while the guard is held does
 * it, one already under way when the guard was taken does not, and threads sharing the lock
 * exclude each other.
 */
#include "util/poisoned_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavelin::util {
namespace {

TEST(PoisonedLockTest, HolderLeavingByExceptionPoisonsIt) {
  PoisonedLock<std::string> state("chat");
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard);
    **guard = "unfixed";
  }
  EXPECT_FALSE(state.poisoned());
  try {
    auto guard = state.lock();
    **guard = "half";
    // The guard counted 0 uncaught exceptions when taken and sees 1 in its destructor, so it
    // poisons.
    throw std::runtime_error("left midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state.poisoned());
  EXPECT_FALSE(state.lock());
  // The lock itself was released: those who go on with the value can.
  EXPECT_EQ(*state.lock_ignoring_poison(), "half");
}

TEST(PoisonedLockTest, GuardTakenWhileUnwindingDoesNotPoison) {
  PoisonedLock<int> state(0);
  struct TakesLockInDestructor {
    PoisonedLock<int>* state;
    ~TakesLockInDestructor() {
      // Taken during unwinding, the guard starts from a count of 1 and still sees 1 at release.
      auto guard = state->lock();
      if (guard)
        ++**guard;
    }
  };
  try {
    TakesLockInDestructor taker{&state};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.poisoned());
  EXPECT_EQ(**state.lock(), 1);
}

TEST(PoisonedLockTest, ExcludesConcurrentHolders) {
  PoisonedLock<std::vector<int>> state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&state, t] {
      // The temporary guard lives to the end of the statement, so push_back runs locked.
      for (int i = 0; i < 1000; ++i)
        (*state.lock())->push_back(t);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ((*state.lock())->size(), 4000u);
}

}  // namespace
}  // namespace tavelin::util
