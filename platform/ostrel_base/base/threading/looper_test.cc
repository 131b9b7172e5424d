#include "base/threading/looper.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "base/threading/looper_internal.h"
#include "base/threading/looper_test_util.h"

namespace base::threading {
namespace looper_test {
namespace {

using test::RunLooperUntilIdle;
using test::WaitUntil;

// Records the thread a task's captures are destroyed on.
class DestroyProbe {
 public:
  struct Record {
    std::atomic<bool> destroyed{false};
    std::mutex mu;
    std::thread::id thread;
  };
  explicit DestroyProbe(std::shared_ptr<Record> record)
      : record_(std::move(record)) {}
  DestroyProbe(DestroyProbe&& other) noexcept = default;
  ~DestroyProbe() {
    if (!record_)
      return;
    {
      std::lock_guard<std::mutex> lock(record_->mu);
      record_->thread = std::this_thread::get_id();
    }
    record_->destroyed = true;
  }

 private:
  std::shared_ptr<DestroyProbe::Record> record_;
};

std::thread::id DestroyedOn(DestroyProbe::Record& record) {
  std::lock_guard<std::mutex> lock(record.mu);
  return record.thread;
}

// A list that several threads append to.
struct Log {
  std::mutex mu;
  std::vector<int> items;
  void Add(int v) {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back(v);
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return items;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu);
    return items.size();
  }
};

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

class LooperTest : public ::testing::Test {
 protected:
  std::shared_ptr<Looper> looper_ = LooperThread::Create("looper-test");
};

// A looper whose thread has ended is current on no thread, not even on a
// later thread that was given the ended one's id (the system hands thread
// ids out again): callers that start work in place when they are on a
// looper's thread would otherwise run it for a looper that has gone.
TEST(LooperCurrentTest, AQuitLooperIsCurrentOnNoLaterThread) {
  std::shared_ptr<Looper> looper = LooperThread::Create("quit-current");
  ASSERT_TRUE(looper);
  const std::thread::id ended = looper->thread_id();
  looper->Quit();
  bool id_again = false;
  for (int i = 0; i < 64 && !id_again; ++i) {
    std::thread([&] {
      id_again = std::this_thread::get_id() == ended;
      EXPECT_FALSE(looper->IsCurrent());
      EXPECT_FALSE(LooperThread::IsCurrentLooper(looper));
    }).join();
  }
  // The case says something only where the id came back, as it does here.
  EXPECT_TRUE(id_again);
}

TEST_F(LooperTest, TasksRunInPostingOrderIncludingTasksPostedByTasks) {
  Log log;
  std::atomic<bool> release{false};
  // Held until everything is posted, so that the task posted by task 0 comes
  // after the whole batch.
  looper_->PostTask(FROM_HERE, [&] {
    while (!release)
      std::this_thread::yield();
  });
  for (int i = 0; i < 100; ++i) {
    looper_->PostTask(FROM_HERE, [&log, i, looper = looper_.get()] {
      log.Add(i);
      if (i == 0)
        looper->PostTask(FROM_HERE, [&log] { log.Add(1000); });
    });
  }
  release = true;
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  std::vector<int> expected;
  for (int i = 0; i < 100; ++i)
    expected.push_back(i);
  expected.push_back(1000);  // posted after all of the first batch
  EXPECT_EQ(log.Get(), expected);
}

TEST_F(LooperTest, DelayedTasksRunInDueOrder) {
  struct Case {
    int tag;
    uint64_t delay_ms;
  };
  // Posted in this order; they must run by due time, equal delays in posting
  // order.
  const std::vector<Case> cases = {
      {1, 120}, {2, 0}, {3, 60}, {4, 120}, {5, 0}, {6, 60},
  };
  Log log;
  for (const Case& c : cases) {
    looper_->PostTask(
        FROM_HERE, [&log, tag = c.tag] { log.Add(tag); }, c.delay_ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return log.Size() == cases.size(); }));
  EXPECT_EQ(log.Get(), (std::vector<int>{2, 5, 3, 6, 1, 4}));
}

// Delayed tasks posted on the looper's thread outside any task (as socket
// handlers do), some cancelled at once: the looper's timer may stay set for a
// cancelled or later task, yet every other task runs, in due order, and none
// before its time.
TEST_F(LooperTest, DelayedTasksPostedBetweenTasksRunOnTime) {
  struct Step {
    uint64_t delay_ms;
    bool cancel;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> expected;  // indices of the steps that run, in order
  };
  const std::vector<Case> cases = {
      {"sooner one cancelled", {{30, true}, {80, false}}, {1}},
      {"later one first", {{120, false}, {30, false}}, {1, 0}},
      {"later ones behind a sooner one",
       {{20, false}, {90, false}, {60, false}},
       {0, 2, 1}},
      {"all but the last cancelled",
       {{10, true}, {40, true}, {70, false}},
       {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    using Clock = std::chrono::steady_clock;
    struct Ran {
      int index;
      Clock::duration early;  // positive when it ran before its due time
    };
    std::mutex mu;
    std::vector<Ran> ran;
    boost::asio::post(internal::IoContextOf(*looper_), [&] {
      ASSERT_TRUE(looper_->IsCurrent());
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const auto due =
            Clock::now() + std::chrono::milliseconds(c.steps[i].delay_ms);
        const Looper::TaskId id = looper_->PostTask(
            FROM_HERE,
            [&, i, due] {
              std::lock_guard<std::mutex> lock(mu);
              ran.push_back(Ran{static_cast<int>(i), due - Clock::now()});
            },
            c.steps[i].delay_ms);
        if (c.steps[i].cancel) {
          EXPECT_TRUE(looper_->CancelTask(id));
        }
      }
    });
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu);
      return ran.size() == c.expected.size();
    }));
    // Every cancelled task fell due before the last one that runs: had one
    // run, it would be in `ran` now, out of the expected order.
    ASSERT_TRUE(RunLooperUntilIdle(looper_));
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> order;
    for (const Ran& r : ran) {
      order.push_back(r.index);
      EXPECT_LE(r.early, Clock::duration::zero()) << "task " << r.index;
    }
    EXPECT_EQ(order, c.expected);
  }
}

TEST_F(LooperTest, EachProducerKeepsItsOrderUnderConcurrentPosting) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  Log log;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        looper_->PostTask(FROM_HERE,
                          [&log, v = t * kPerThread + i] { log.Add(v); });
      }
    });
  }
  for (auto& p : producers)
    p.join();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  std::vector<int> last(kThreads, -1);
  std::vector<int> items = log.Get();
  ASSERT_EQ(items.size(), size_t{kThreads * kPerThread});
  for (int v : items) {
    int t = v / kPerThread;
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
}

TEST_F(LooperTest, CancelledTaskNeverRunsAndIsDestroyedOnTheLooperThread) {
  test::ManualClock clock;
  auto record = std::make_shared<DestroyProbe::Record>();
  std::atomic<bool> ran{false};
  Looper::TaskId id = looper_->PostTask(
      FROM_HERE, [&ran, probe = DestroyProbe(record)] { ran = true; }, 200);
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(looper_->CancelTask(id));
  EXPECT_FALSE(
      looper_->CancelTask(id));  // cancelled already: no error, no effect
  ASSERT_TRUE(WaitUntil([&] { return record->destroyed.load(); }));
  EXPECT_EQ(DestroyedOn(*record), looper_->thread_id());

  // An id that already ran cannot be cancelled.
  Looper::TaskId done = looper_->PostTask(FROM_HERE, [] {});
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_FALSE(looper_->CancelTask(done));
  EXPECT_FALSE(looper_->CancelTask(0));

  // Moving past the due time shows the cancelled task stayed cancelled.
  clock.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_FALSE(ran);
}

TEST_F(LooperTest, CancelOnTheLooperThreadFreesAtOnce) {
  auto record = std::make_shared<DestroyProbe::Record>();
  std::atomic<bool> freed_inside{false};
  looper_->PostTask(FROM_HERE, [&, looper = looper_.get()] {
    Looper::TaskId id = looper->PostTask(
        FROM_HERE, [probe = DestroyProbe(record)] {}, 1000);
    looper->CancelTask(id);
    freed_inside = record->destroyed.load();
  });
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_TRUE(freed_inside);
}

// A cancel that comes while the looper stops must not leave the task for a
// thread that is about to end: it is freed at once, by the cancelling thread.
// The shut-down task holds the looper in the middle of stopping, its delayed
// task still pending, while another thread cancels it.
TEST(LooperShutdownTest, CancelFromAnotherThreadWhileStoppingFreesAtOnce) {
  auto looper = LooperThread::Create("cancel-stop");
  auto record = std::make_shared<DestroyProbe::Record>();
  const Looper::TaskId id = looper->PostTask(
      FROM_HERE, [probe = DestroyProbe(record)] {}, 60000);
  std::promise<void> stopping, cancelled;
  std::future<void> stopping_seen = stopping.get_future();
  ASSERT_TRUE(internal::RunAtShutdown(
      *looper, [&, done = cancelled.get_future()]() mutable {
        stopping.set_value();
        done.wait();
      }));
  std::thread quitter([&] { looper->Quit(); });
  stopping_seen.wait();
  EXPECT_TRUE(looper->CancelTask(id));
  const bool freed_at_once = record->destroyed.load();
  const std::thread::id freed_on = DestroyedOn(*record);
  cancelled.set_value();
  quitter.join();
  EXPECT_TRUE(freed_at_once);
  EXPECT_EQ(freed_on, std::this_thread::get_id());
  EXPECT_FALSE(looper->CancelTask(id));
}

// I/O work handed to a looper's io_context runs there while the looper runs;
// once it has begun to stop, nothing runs that io_context again, so the work
// is refused and destroyed by the caller at once instead of staying queued
// (with the socket it holds) as long as the looper's state is kept. Checked
// from another thread while the looper is in the middle of stopping (its
// shut-down task holding it there) and after it has stopped.
TEST(LooperShutdownTest, IoWorkOfAStoppingLooperIsDestroyedAtOnce) {
  auto looper = LooperThread::Create("io-stop");
  std::promise<std::thread::id> ran_on;
  ASSERT_TRUE(internal::PostToIo(
      *looper, [&] { ran_on.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(ran_on.get_future().get(), looper->thread_id());

  struct Case {
    explicit Case(const char* when_in) : when(when_in) {}
    const char* when;
    bool refused = false;
    bool freed_at_once = false;
    std::thread::id freed_on;
  };
  Case stopping("while stopping");
  Case stopped("after the stop");
  auto hand_over = [&](Case& c) {
    auto record = std::make_shared<DestroyProbe::Record>();
    c.refused = !internal::PostToIo(
        *looper, [probe = DestroyProbe(record)] { ADD_FAILURE(); });
    c.freed_at_once = record->destroyed.load();
    c.freed_on = DestroyedOn(*record);
  };
  std::promise<void> in_shutdown, handed;
  std::future<void> in_shutdown_seen = in_shutdown.get_future();
  ASSERT_TRUE(internal::RunAtShutdown(
      *looper, [&, done = handed.get_future()]() mutable {
        in_shutdown.set_value();
        done.wait();
      }));
  std::thread quitter([&] { looper->Quit(); });
  in_shutdown_seen.wait();
  hand_over(stopping);
  handed.set_value();
  quitter.join();
  hand_over(stopped);
  for (const Case* c : {&stopping, &stopped}) {
    SCOPED_TRACE(c->when);
    EXPECT_TRUE(c->refused);
    EXPECT_TRUE(c->freed_at_once);
    EXPECT_EQ(c->freed_on, std::this_thread::get_id());
  }
}

TEST_F(LooperTest, ATaskCancelsTheTaskPostedRightAfterIt) {
  std::atomic<bool> release{false};
  looper_->PostTask(FROM_HERE, [&] {
    while (!release)
      std::this_thread::yield();
  });
  // Both are due by the time the looper gets to them.
  std::atomic<Looper::TaskId> victim{0};
  std::atomic<bool> victim_ran{false}, after_ran{false};
  looper_->PostTask(FROM_HERE, [&, looper = looper_.get()] {
    EXPECT_TRUE(looper->CancelTask(victim));
  });
  victim = looper_->PostTask(FROM_HERE, [&] { victim_ran = true; });
  looper_->PostTask(FROM_HERE, [&] { after_ran = true; });
  release = true;
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_FALSE(victim_ran);
  EXPECT_TRUE(after_ran);
}

TEST_F(LooperTest, RanTaskIsDestroyedOnTheLooperThread) {
  auto record = std::make_shared<DestroyProbe::Record>();
  looper_->PostTask(FROM_HERE, [probe = DestroyProbe(record)] {});
  ASSERT_TRUE(WaitUntil([&] { return record->destroyed.load(); }));
  EXPECT_EQ(DestroyedOn(*record), looper_->thread_id());
}

TEST_F(LooperTest, QuitDropsPendingTasksOnTheLooperThreadAndRefusesNewOnes) {
  auto pending = std::make_shared<DestroyProbe::Record>();
  std::atomic<bool> ran{false};
  looper_->PostTask(
      FROM_HERE, [&ran, probe = DestroyProbe(pending)] { ran = true; }, 60000);
  const std::thread::id looper_thread = looper_->thread_id();
  looper_->Quit();
  EXPECT_TRUE(pending->destroyed);  // Quit waited for the thread
  EXPECT_EQ(DestroyedOn(*pending), looper_thread);
  EXPECT_FALSE(ran);

  auto late = std::make_shared<DestroyProbe::Record>();
  EXPECT_NE(looper_->PostTask(
                FROM_HERE, [&ran, probe = DestroyProbe(late)] { ran = true; }),
            0u);
  EXPECT_TRUE(late->destroyed);  // dropped at once, on the posting thread
  EXPECT_EQ(DestroyedOn(*late), std::this_thread::get_id());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(RunLooperUntilIdle(looper_, 200));
}

// What a looper serves must be closed on its thread while the tasks that
// may still name it exist, for Quit and for the last reference alike.
TEST(LooperShutdownTest, ShutdownTasksRunOnTheLooperBeforePendingTasksGo) {
  for (bool by_destruction : {false, true}) {
    SCOPED_TRACE(by_destruction ? "destroyed" : "quit");
    auto looper = LooperThread::Create("shutdown-test");
    EXPECT_TRUE(internal::HasOwnThread(*looper));
    auto pending = std::make_shared<DestroyProbe::Record>();
    looper->PostTask(
        FROM_HERE, [probe = DestroyProbe(pending)] {}, 60000);
    const std::thread::id looper_thread = looper->thread_id();
    std::mutex mu;
    std::vector<std::string> order;
    std::thread::id ran_on;
    bool pending_dropped_first = true;
    for (const char* name : {"first", "second"}) {
      ASSERT_TRUE(internal::RunAtShutdown(*looper, [&, name] {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(name);
        ran_on = std::this_thread::get_id();
        pending_dropped_first = pending->destroyed.load();
      }));
    }
    if (by_destruction) {
      looper.reset();
    } else {
      looper->Quit();
      // Too late: it is dropped unrun.
      auto late = std::make_shared<DestroyProbe::Record>();
      EXPECT_FALSE(internal::RunAtShutdown(
          *looper,
          [&, probe = DestroyProbe(late)] { order.push_back("late"); }));
      EXPECT_TRUE(late->destroyed);
    }
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(ran_on, looper_thread);
    EXPECT_FALSE(pending_dropped_first);
    EXPECT_TRUE(pending->destroyed);
  }
}

// The last reference can go anywhere on the looper's thread (a temporary
// taken to cancel a timer): the shut-down tasks must not run inside that
// code, which may be walking what they tidy, but right after it.
TEST(LooperShutdownTest, LastReferenceGoneInATaskShutsDownAfterTheTask) {
  auto looper = LooperThread::Create("last-ref-test");
  std::atomic<bool> shut_down{false};
  std::atomic<bool> nested{true};
  std::promise<void> done;
  ASSERT_TRUE(internal::RunAtShutdown(*looper, [&] {
    shut_down = true;
    done.set_value();
  }));
  std::promise<void> released;
  looper->PostTask(FROM_HERE, [&, held = looper]() mutable {
    released.get_future().wait();
    held.reset();  // the last reference
    nested = shut_down.load();
  });
  looper.reset();
  released.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  EXPECT_FALSE(nested);
}

// A handler waiting on I/O that holds its own looper (a connection that
// keeps the looper it reads on) goes when the looper stops, on its thread;
// kept in the io_context, the two would hold each other for ever.
TEST(LooperShutdownTest, QuitDestroysHandlersStillWaitingOnIo) {
  auto looper = LooperThread::Create("io-wait-test");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Held {
    std::shared_ptr<Looper> looper;
    std::promise<bool> gone;
    ~Held() { gone.set_value(looper->IsCurrent()); }
  };
  auto held = std::make_shared<Held>();
  held->looper = looper;
  std::future<bool> gone_on_looper = held->gone.get_future();
  auto reader = std::make_shared<boost::asio::posix::stream_descriptor>(
      internal::IoContextOf(*looper), fds[0]);
  std::promise<void> waiting;
  boost::asio::post(internal::IoContextOf(*looper), [&, reader, held] {
    // Nothing is ever written: the wait never completes.
    reader->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [reader, held](const boost::system::error_code&) {});
    waiting.set_value();
  });
  held.reset();
  reader.reset();
  waiting.get_future().wait();
  looper->Quit();
  ASSERT_EQ(gone_on_looper.wait_for(std::chrono::seconds(0)),
            std::future_status::ready);
  EXPECT_TRUE(gone_on_looper.get());
  close(fds[1]);
}

// The process-wide loopers stop the main looper before the IO looper: the
// main looper's last task may still begin I/O, which must have a thread to
// run on (begun on an ended looper's io_context it would never end).
TEST(LooperShutdownTest, TheMainLoopersLastTaskStillReachesTheIoLooper) {
  LooperOptions options;
  options.create_compute = false;
  LooperThread::InitializeLoopers("stop-order", options);
  std::shared_ptr<Looper> main = LooperThread::MainLooper();
  std::shared_ptr<Looper> io = LooperThread::IOLooper();
  ASSERT_TRUE(main && io);

  // A refused task is dropped at once, on the calling thread, unrun. One the
  // IO looper took may run, or be dropped when that looper stops later:
  // either is fine, as long as it was taken.
  auto taken_by = [](const std::shared_ptr<Looper>& looper) {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> probe = token;
    looper->PostTask(FROM_HERE,
                     [ran, token = std::move(token)] { *ran = true; });
    return !probe.expired() || *ran;
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> taken;
  std::promise<void> running;
  main->PostTask(FROM_HERE, [&, released, io] {
    running.set_value();
    released.wait();
    taken.set_value(taken_by(io));
  });
  // A looper that stops drops what it has not begun: the task must be
  // running before the stop is asked for.
  running.get_future().wait();
  std::thread stopper([] { LooperThread::UnInitializeLoopers(); });
  // Holds the main looper's task until the loopers are being stopped and,
  // were the IO looper stopped first, until it refuses tasks.
  ASSERT_TRUE(WaitUntil([] { return !LooperThread::MainLooper(); }));
  (void)WaitUntil([&] { return !taken_by(io); }, 1000);
  release.set_value();
  stopper.join();
  std::future<bool> result = taken.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the main looper's last task did not run";
  EXPECT_TRUE(result.get())
      << "the IO looper had stopped before the main looper's last task";
}

TEST(LooperShutdownTest, LooperOnTheCallingThreadHasNoThreadOfItsOwn) {
  std::shared_ptr<Looper> looper;
  std::thread thread([&] {
    looper = LooperThread::CreateOnCurrentThread("borrowed");
    EXPECT_FALSE(internal::HasOwnThread(*looper));
    looper->Quit();
  });
  thread.join();
}

TEST_F(LooperTest, QuitFromATaskStopsBeforeTheNextTask) {
  std::atomic<int> ran{0};
  looper_->PostTask(FROM_HERE, [&, looper = looper_.get()] {
    ++ran;
    looper->Quit();
  });
  looper_->PostTask(FROM_HERE, [&] { ++ran; });
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
  looper_->Quit();  // joins
  EXPECT_EQ(ran, 1);
}

TEST(LooperLifetimeTest, LastReferenceDroppedInsideItsOwnTask) {
  auto looper = LooperThread::Create("self-release");
  std::atomic<bool> done{false};
  looper->PostTask(FROM_HERE, [&done, keep = looper] { done = true; });
  looper.reset();  // the task's capture now holds the last reference
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
}

TEST(LooperThreadTest, CurrentLooperAndThreadNames) {
  EXPECT_EQ(LooperThread::MainLooper(), nullptr);
  LooperThread::InitializeLoopers(
      "kevda", LooperOptions{true, true, true, true, false, true, 2});

  struct Case {
    std::shared_ptr<Looper> looper;
    const char* thread_name;
    bool main;
  };
  const std::vector<Case> cases = {
      {LooperThread::MainLooper(), "kevda-main", true},
      {LooperThread::IOLooper(), "kevda-io", false},
      {LooperThread::FileLooper(), "kevda-file", false},
      {LooperThread::WorkerLooper(), "kevda-worker", false},
      {LooperThread::ComputeLooper(), "kevda-compute", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread_name);
    ASSERT_NE(c.looper, nullptr);
    EXPECT_NE(c.looper->thread_id(), std::this_thread::get_id());
    std::string name;
    bool current = false;
    bool in_main = false;
    c.looper->PostTask(FROM_HERE, [&, looper = c.looper] {
      name = CurrentThreadName();
      current = LooperThread::CurrentLooper() == looper &&
                LooperThread::IsCurrentLooper(looper);
      in_main = IsInMainThread() && QXThreadChecker::Instance().IsMainThread();
    });
    ASSERT_TRUE(RunLooperUntilIdle(c.looper));
    EXPECT_EQ(name, c.thread_name);
    EXPECT_TRUE(current);
    EXPECT_EQ(in_main, c.main);
  }
  EXPECT_EQ(LooperThread::CurrentLooper(), nullptr);
  EXPECT_FALSE(IsInMainThread());
  EXPECT_FALSE(LooperThread::IsCurrentLooper(LooperThread::MainLooper()));

  // A second initialisation keeps the loopers there are.
  auto main = LooperThread::MainLooper();
  LooperThread::InitializeLoopers("other", LooperOptions{});
  EXPECT_EQ(LooperThread::MainLooper(), main);

  LooperThread::UnInitializeLoopers();
  for (auto* accessor : {&LooperThread::MainLooper, &LooperThread::IOLooper,
                         &LooperThread::FileLooper, &LooperThread::WorkerLooper,
                         &LooperThread::ComputeLooper}) {
    EXPECT_EQ(accessor(), nullptr);
  }
  EXPECT_FALSE(RunLooperUntilIdle(main, 200));  // stopped
}

TEST(LooperThreadTest, UnInitializeDropsPendingTasksUnrun) {
  LooperThread::InitializeLoopers("drop", LooperOptions{});
  auto record = std::make_shared<DestroyProbe::Record>();
  std::atomic<bool> ran{false};
  auto main = LooperThread::MainLooper();
  main->PostTask(
      FROM_HERE, [&ran, probe = DestroyProbe(record)] { ran = true; }, 60000);
  LooperThread::UnInitializeLoopers();
  EXPECT_TRUE(record->destroyed);
  EXPECT_EQ(DestroyedOn(*record), main->thread_id());
  EXPECT_FALSE(ran);
}

TEST(LooperThreadTest, MainLooperOnTheCallingThread) {
  LooperOptions options;
  options.main_on_calling_thread = true;
  options.create_io = options.create_file = options.create_compute = false;
  LooperThread::InitializeLoopers("inline", options);
  auto main = LooperThread::MainLooper();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->thread_id(), std::this_thread::get_id());
  EXPECT_TRUE(IsInMainThread());
  EXPECT_EQ(LooperThread::CurrentLooper(), main);
  EXPECT_EQ(LooperThread::IOLooper(), nullptr);

  Log log;
  LooperThread::WorkerLooper()->PostTask(FROM_HERE, [&log, main] {
    main->PostTask(FROM_HERE, [&log] { log.Add(IsInMainThread() ? 1 : 0); });
  });
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::WorkerLooper()));
  EXPECT_EQ(log.Size(), 0u);  // nothing runs until this thread runs the looper
  ASSERT_TRUE(RunLooperUntilIdle(main));
  EXPECT_EQ(log.Get(), std::vector<int>{1});

  // Run() serves the looper until Quit.
  main->PostTask(FROM_HERE, [&log, main] {
    log.Add(2);
    main->Quit();
  });
  main->Run();
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 2}));
  LooperThread::UnInitializeLoopers();
}

TEST_F(LooperTest, RunUntilIdleRefusesToWaitForItself) {
  bool result = true;
  looper_->PostTask(FROM_HERE, [&, looper = looper_] {
    result = RunLooperUntilIdle(looper, 100);
  });
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace looper_test
}  // namespace base::threading
