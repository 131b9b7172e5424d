#include "base/file/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file/file_checksum.h"
#include "base/file/file_looper_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::file::internal {
namespace {

using threading::LooperThread;
using threading::test::RunLooperUntilIdle;
using threading::test::WaitUntil;

class JobRunnerTest : public ::testing::Test {
 protected:
  FileLooperForTest file_looper_;
};

TEST_F(JobRunnerTest, TasksRunInOrderOnTheFileLooper) {
  JobRunner runner;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> all_on_file_looper{true};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runner.Post([&, i] {
      if (!LooperThread::FileLooper()->IsCurrent())
        all_on_file_looper = false;
      std::lock_guard lock(mutex);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(all_on_file_looper);
}

// Close from another thread waits for the running task and keeps the queued
// ones from starting; the runner refuses new tasks afterwards.
TEST_F(JobRunnerTest, CloseWaitsForTheRunningTaskAndDropsTheRest) {
  JobRunner runner;
  std::atomic<bool> started{false}, release{false}, finished{false};
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(runner.Post([&] {
    started = true;
    while (!release)
      std::this_thread::yield();
    finished = true;
  }));
  ASSERT_TRUE(runner.Post([&] { second_ran = true; }));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));

  // Releases the task only once Close has begun: from then on the runner
  // refuses new tasks (the ones it takes before that are dropped by Close).
  std::thread releaser([&] {
    EXPECT_TRUE(WaitUntil([&] { return !runner.Post([] {}); }));
    release = true;
  });
  runner.Close();
  EXPECT_TRUE(finished);
  releaser.join();

  EXPECT_FALSE(runner.Post([&] { second_ran = true; }));
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
  EXPECT_FALSE(second_ran);
}

// A job destroyed from inside its own task: Close returns at once there.
TEST_F(JobRunnerTest, CloseFromInsideATaskDoesNotWait) {
  auto runner = std::make_unique<JobRunner>();
  std::atomic<bool> go{false}, closed_inside{false}, later_ran{false};
  // Held back until all three are queued, so the test thread is done with
  // `runner` before the task lets it go.
  ASSERT_TRUE(runner->Post([&] {
    while (!go)
      std::this_thread::yield();
  }));
  ASSERT_TRUE(runner->Post([&] {
    runner.reset();
    closed_inside = true;
  }));
  ASSERT_TRUE(runner->Post([&] { later_ran = true; }));
  go = true;
  ASSERT_TRUE(WaitUntil([&] { return closed_inside.load(); }));
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::FileLooper()));
  EXPECT_FALSE(later_ran);
}

TEST(JobRunnerWithoutLooperTest, JobsAreRefusedWithoutAFileLooper) {
  JobRunner runner;
  EXPECT_FALSE(runner.Post([] {}));

  auto request = std::make_unique<FileDigest::Request>();
  request->path = "/dev/null";
  auto digest = CreateFileDigest(std::move(request), [](auto, auto) {});
  ASSERT_TRUE(digest);
  EXPECT_FALSE(digest->Start());
}

}  // namespace
}  // namespace base::file::internal
