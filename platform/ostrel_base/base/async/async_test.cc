/*
 * Runs Async against real loopers and checks where task and reply run, and when a reply is
 * dropped. Posts are made from inside the main looper through OnMain, because PostTask takes the
 * calling thread's looper as the one to reply on. Results come back through atomics that the test
 * thread polls with WaitUntil. To show that a reply did not run, a test first waits until the
 * reply object itself has been destroyed.
 */
#include "base/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/threading/looper_test_util.h"

namespace base::async {
namespace {

using threading::LooperOptions;
using threading::LooperThread;
using threading::test::RunLooperUntilIdle;
using threading::test::WaitUntil;

// A reply that lets its waiter know when it is gone: run, or dropped unrun.
// The reply travels from the worker to the replying looper; once the last
// copy is destroyed, nothing of it can still run.
struct TrackedReply {
  std::atomic<bool>* replied;
  // Copies share one token, so a weak_ptr to it expires when the last of them is destroyed.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  void operator()() const { *replied = true; }
};

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LooperThread::InitializeLoopers(
        "async", LooperOptions{true, true, true, true, false, true, 2});
    main_ = LooperThread::MainLooper();
  }
  void TearDown() override { LooperThread::UnInitializeLoopers(); }

  // Runs `f` on the main looper and waits for it.
  template <typename F>
  void OnMain(F f) {
    main_->PostTask(FROM_HERE, std::move(f));
    ASSERT_TRUE(RunLooperUntilIdle(main_));
  }

  std::shared_ptr<threading::Looper> main_;
};

TEST_F(AsyncTest, TaskRunsOffTheLooperAndReplyComesBackToIt) {
  AsyncTaskScope scope;
  std::atomic<bool> task_off_main{false};
  std::atomic<int> reply_value{0};
  std::atomic<bool> reply_on_main{false};
  std::atomic<bool> void_reply{false};
  // The locals captured by reference here outlive the replies because the test waits for both
  // before it returns.
  OnMain([&] {
    uint64_t id = Async::PostTaskWithScope(
        scope,
        [&] {
          task_off_main = !main_->IsCurrent();
          return std::make_unique<int>(42);  // move-only results pass through
        },
        [&](std::unique_ptr<int> value) {
          // Stored before reply_value, so whoever sees 42 there also sees this result.
          reply_on_main = main_->IsCurrent();
          reply_value = *value;
        },
        FROM_HERE);
    EXPECT_NE(id, 0u);
    Async::PostTaskWithScope(
        scope, [] {}, [&] { void_reply = true; }, FROM_HERE);
  });
  ASSERT_TRUE(
      WaitUntil([&] { return reply_value.load() == 42 && void_reply.load(); }));
  EXPECT_TRUE(task_off_main);
  EXPECT_TRUE(reply_on_main);
}

TEST_F(AsyncTest, ResetOrEndOfScopeDropsPendingReplies) {
  struct Case {
    const char* name;
    bool destroy;  // else Reset
  };
  for (const Case& c : {Case{"reset", false}, Case{"destroyed", true}}) {
    SCOPED_TRACE(c.name);
    auto scope = std::make_unique<AsyncTaskScope>();
    // The task spins on `release`, which keeps its reply pending until the scope has been reset or
    // destroyed.
    std::atomic<bool> release{false}, task_done{false}, replied{false};
    // Moved into the post below, which leaves no token behind here; a copy kept in the test would
    // stop reply_alive from expiring.
    TrackedReply reply{&replied};
    const std::weak_ptr<int> reply_alive = reply.token;
    OnMain([&] {
      uint64_t id = Async::PostTask(
          [&] {
            while (!release)
              std::this_thread::yield();
            task_done = true;
          },
          std::move(reply), FROM_HERE);
      // OnMain returns after the main looper is idle, so the id is bound before the next OnMain
      // ends the scope.
      scope->Add(id);
    });
    OnMain([&] {
      if (c.destroy) {
        scope.reset();
      } else {
        scope->Reset();
      }
    });
    release = true;
    ASSERT_TRUE(
        WaitUntil([&] { return task_done.load(); }));  // the task still ran
    // A finished task says nothing yet about its reply, which may still be on its way to the main
    // looper. Once the token has expired nothing can set `replied` any more, and the check below
    // is final.
    ASSERT_TRUE(WaitUntil([&] { return reply_alive.expired(); }));
    EXPECT_FALSE(replied);
  }
}

TEST_F(AsyncTest, ScopeThatLivesKeepsLaterReplies) {
  AsyncTaskScope scope;
  std::atomic<int> replies{0};
  OnMain([&] {
    Async::PostTaskWithScope(
        scope, [] {}, [&] { ++replies; }, FROM_HERE);
  });
  ASSERT_TRUE(WaitUntil([&] { return replies.load() == 1; }));
  OnMain([&] { scope.Reset(); });
  // Reset only drops what was pending; the scope serves new tasks.
  OnMain([&] {
    Async::PostTaskWithScope(
        scope, [] {}, [&] { ++replies; }, FROM_HERE);
  });
  ASSERT_TRUE(WaitUntil([&] { return replies.load() == 2; }));
}

// Uses no fixture, so there are no loopers: PostToWorker finds no worker, drops the task and
// returns false, which PostTask turns into 0.
TEST(AsyncWithoutLoopersTest, NothingRunsTheTask) {
  std::atomic<bool> ran{false};
  EXPECT_EQ(Async::PostTask([&] { ran = true; }, [] {}, FROM_HERE), 0u);
  EXPECT_FALSE(ran);
}

TEST_F(AsyncTest, FromAThreadWithoutLooperTheReplyIsDropped) {
  std::atomic<bool> ran{false}, replied{false};
  TrackedReply reply{&replied};
  const std::weak_ptr<int> reply_alive = reply.token;
  // The test thread has no looper, so the task returns right after its work and the reply dies
  // with the task's closure. The id is still not 0, because it tells that the task was posted and
  // promises nothing about the reply.
  EXPECT_NE(Async::PostTask([&] { ran = true; }, std::move(reply), FROM_HERE),
            0u);
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return reply_alive.expired(); }));
  EXPECT_FALSE(replied);
}

}  // namespace
}  // namespace base::async
