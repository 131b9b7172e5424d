#include "kestrand/core/util/task_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/threading/looper_test_util.h"

namespace kestrand {
namespace {

using namespace std::chrono_literals;

// The threads of this process now: one entry each under /proc/self/task.
size_t ProcessThreads() {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A gate the test opens; tasks wait on it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TaskThreadPoolTest, OneThreadRunsTasksInPostingOrder) {
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  {
    TaskThreadPool pool("one", 1);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.Post([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }));
    }
    ASSERT_TRUE(pool.Post([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[i], i);
  }
}

TEST(TaskThreadPoolTest, FourRunAtOnceAndTheFifthStartsBeforeLaterOnes) {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  int tickets = 0;  // each lets one blocking task end
  std::vector<int> started;
  const size_t threads_before = ProcessThreads();
  // Last, so that it is gone (its workers joined) before what they use.
  TaskThreadPool pool("four", 4);
  // No fifth worker to start a task while four are busy: the pool started
  // four threads (fewer counted only when a thread of an earlier case ended
  // meanwhile).
  EXPECT_LE(ProcessThreads(), threads_before + 4);
  for (int i = 0; i < 4; ++i) {
    pool.Post([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return tickets > 0; });
      --tickets;
    });
  }
  for (int i = 5; i <= 7; ++i) {
    pool.Post([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(i);
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 4; }));
  EXPECT_TRUE(started.empty()) << "a fifth task ran while four were busy";
  tickets = 1;  // one worker free: it runs the waiting ones in order
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started.size() == 3; }));
  EXPECT_EQ(started, (std::vector<int>{5, 6, 7}));
  tickets = 3;
  cv.notify_all();
}

TEST(TaskThreadPoolTest, AThrowingTaskIsReportedAndTheNextOneRuns) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"standard", [] { throw std::runtime_error("boom"); }, "boom"},
      {"other", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> errors;
    std::promise<void> next_ran;
    TaskThreadPool pool("throw", 1, [&](const std::string& what) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(what);
    });
    pool.Post(c.thrower);
    pool.Post([&] { next_ran.set_value(); });
    ASSERT_EQ(next_ran.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.expected);
  }
}

TEST(TaskThreadPoolTest, AHandlerThatThrowsDoesNotEndTheWorker) {
  std::promise<void> next_ran;
  TaskThreadPool pool("handler", 1, [](const std::string&) {
    throw std::logic_error("handler");
  });
  pool.Post([] { throw std::runtime_error("task"); });
  pool.Post([&] { next_ran.set_value(); });
  EXPECT_EQ(next_ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskThreadPoolTest, DestructionWaitsForTheRunningTaskAndDropsTheRest) {
  std::atomic<bool> long_done{false};
  std::atomic<int> others{0};
  std::atomic<bool> posted_late{true};
  std::promise<void> started;
  auto pool = std::make_unique<TaskThreadPool>("stop", 1);
  TaskThreadPool* raw = pool.get();
  pool->Post([&] {
    started.set_value();
    // Runs on until the destruction has begun: from then on a post from a
    // running task is refused. The posts accepted before are queued behind
    // this task and dropped with the rest.
    posted_late = !base::threading::test::WaitUntil(
        [&] { return !raw->Post([&] { ++others; }); });
    long_done = true;
  });
  for (int i = 0; i < 5; ++i) {
    pool->Post([&] { ++others; });
  }
  started.get_future().wait();
  pool.reset();
  EXPECT_TRUE(long_done);
  EXPECT_FALSE(posted_late);
  EXPECT_EQ(others, 0);
}

TEST(TaskThreadPoolTest, ZeroThreadsAcceptsButNeverRuns) {
  std::atomic<int> ran{0};
  const size_t threads_before = ProcessThreads();
  {
    TaskThreadPool pool("none", 0);
    EXPECT_TRUE(pool.Post([&] { ++ran; }));
    // Nothing could take the task: the pool started no thread (fewer
    // counted only when a thread of an earlier case ended meanwhile).
    EXPECT_LE(ProcessThreads(), threads_before);
  }
  EXPECT_EQ(ran, 0);
}

TEST(TaskThreadPoolTest, EmptyTaskIsRefused) {
  TaskThreadPool pool("empty", 1);
  EXPECT_FALSE(pool.Post(nullptr));
}

// The last owner lets go inside one of the pool's own tasks: the destructor
// must not wait for the very thread it runs on (which would hang or abort),
// and that worker ends once its task returns.
TEST(TaskThreadPoolTest, LastOwnerLettingGoOnAWorkerDoesNotWaitForItself) {
  auto pool = std::make_shared<TaskThreadPool>("self", 2);
  Gate test_let_go;
  std::promise<void> destroyed;
  std::atomic<int> later{0};
  pool->Post([holder = std::shared_ptr<TaskThreadPool>(pool), &test_let_go,
              &destroyed, &later]() mutable {
    test_let_go.Wait();
    holder->Post([&later] { ++later; });
    holder.reset();  // the last owner: the pool is destroyed right here
    destroyed.set_value();
  });
  pool.reset();
  test_let_go.Open();
  ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
  // The task posted just before may or may not have started; nothing may
  // crash or hang.
  SUCCEED();
}

}  // namespace
}  // namespace kestrand
