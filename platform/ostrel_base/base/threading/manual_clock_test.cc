#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/threading/timer.h"

namespace base::threading {
namespace manual_clock_test {
namespace {

using std::chrono::milliseconds;
using test::LooperEnvironment;
using test::ManualClock;
using test::RunLooperUntilIdle;
using test::WaitUntil;

// What ran, and the clock's time when it did, across threads.
struct Log {
  struct Entry {
    int tag;
    milliseconds at;  // since the clock was made
    bool operator==(const Entry&) const = default;
  };
  std::mutex mu;
  std::vector<Entry> entries;
  void Add(int tag, milliseconds at) {
    std::lock_guard<std::mutex> lock(mu);
    entries.push_back(Entry{tag, at});
  }
  std::vector<Entry> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return entries;
  }
};

std::ostream& operator<<(std::ostream& out, const Log::Entry& e) {
  return out << e.tag << "@" << e.at.count() << "ms";
}

class ManualClockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& looper : loopers_)
      looper->Quit();
  }

  milliseconds Elapsed() const {
    return std::chrono::duration_cast<milliseconds>(clock_.Now() - start_);
  }

  // Posts a task that logs `tag` and the clock's time when it runs.
  void PostLogged(const std::shared_ptr<Looper>& looper,
                  int tag,
                  uint64_t delay_ms) {
    looper->PostTask(
        FROM_HERE, [this, tag] { log_.Add(tag, Elapsed()); }, delay_ms);
  }

  // Made before the loopers, so that they never see it go.
  ManualClock clock_;
  const std::chrono::steady_clock::time_point start_ = clock_.Now();
  std::vector<std::shared_ptr<Looper>> loopers_ = {
      LooperThread::Create("clock-a"), LooperThread::Create("clock-b")};
  Log log_;
};

TEST_F(ManualClockTest, DelayedTaskRunsWhenTheClockReachesItNotByRealTime) {
  std::atomic<bool> ran{false};
  loopers_[0]->PostTask(
      FROM_HERE, [&] { ran = true; }, 1);
  // Real time passing leaves it pending.
  EXPECT_FALSE(WaitUntil([&] { return ran.load(); }, 50));
  clock_.Advance(milliseconds(0));
  EXPECT_FALSE(ran);
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(ran);  // Advance returned only after it ran
  EXPECT_EQ(Elapsed(), milliseconds(1));

  ran = false;
  loopers_[0]->PostTask(
      FROM_HERE, [&] { ran = true; }, 100);
  clock_.Advance(milliseconds(99));
  EXPECT_FALSE(ran);
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(ran);
}

// Tasks on two loopers, posted out of order, one of them posting another
// delayed task that falls due inside the same window: each runs at its own
// due time, in due order, equal due times in posting order, however the
// window is cut into Advance calls.
TEST_F(ManualClockTest, TasksRunInDueOrderAcrossLoopersAtTheirDueTimes) {
  struct Case {
    const char* name;
    std::vector<int> advances_ms;
  };
  const std::vector<Case> cases = {
      {"one advance", {40}},
      {"step by step", {10, 10, 10, 10}},
      {"cut between", {15, 5, 19, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(log_.mu);
      log_.entries.clear();
    }
    const milliseconds base = Elapsed();
    auto& a = loopers_[0];
    auto& b = loopers_[1];
    PostLogged(a, 5, 30);
    PostLogged(b, 3, 20);
    a->PostTask(
        FROM_HERE,
        [this, b] {
          log_.Add(1, Elapsed());
          PostLogged(b, 7, 15);  // due at 25
        },
        10);
    PostLogged(b, 6, 40);
    PostLogged(a, 2, 10);
    PostLogged(b, 4, 20);
    for (int ms : c.advances_ms)
      clock_.Advance(milliseconds(ms));
    std::vector<Log::Entry> expected;
    for (auto [tag, at_ms] : std::vector<std::pair<int, int>>{
             {1, 10}, {2, 10}, {3, 20}, {4, 20}, {7, 25}, {5, 30}, {6, 40}}) {
      expected.push_back(Log::Entry{tag, base + milliseconds(at_ms)});
    }
    EXPECT_EQ(log_.Get(), expected);
  }
}

TEST_F(ManualClockTest, TimerFiresOncePerPeriodAdvancedUntilStopped) {
  struct Step {
    int advance_ms;
    int fired;  // in all, after the advance
    bool running;
  };
  struct Case {
    const char* name;
    bool repeat;
    std::vector<Step> steps;
    bool stop_after = false;  // then a long advance fires nothing
  };
  const std::vector<Case> cases = {
      {"one-shot", false, {{9, 0, true}, {1, 1, false}, {100, 1, false}}},
      {"repeating",
       true,
       {{10, 1, true}, {35, 4, true}, {4, 4, true}, {1, 5, true}},
       true},
      {"repeating over many periods at once", true, {{1000, 100, true}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> fired{0};
    auto timer = CreateTimer(
        loopers_[0], [&] { ++fired; }, FROM_HERE);
    ASSERT_TRUE(timer->Start(10, c.repeat));
    for (const Step& step : c.steps) {
      clock_.Advance(milliseconds(step.advance_ms));
      EXPECT_EQ(fired, step.fired) << "after " << step.advance_ms << "ms";
      EXPECT_EQ(timer->IsRunning(), step.running);
    }
    if (c.stop_after) {
      const int at_stop = fired;
      timer->Stop();
      EXPECT_FALSE(timer->IsRunning());
      clock_.Advance(milliseconds(100));
      EXPECT_EQ(fired, at_stop);
    }
  }
}

TEST_F(ManualClockTest, LooperOnACallingThreadRunsWhatFellDueWhenItIsRun) {
  std::atomic<bool> ran{false};
  std::atomic<bool> ran_before_run{true};
  std::promise<void> posted, advanced;
  std::thread owner([&] {
    auto looper = LooperThread::CreateOnCurrentThread("clock-inline");
    looper->PostTask(
        FROM_HERE, [&] { ran = true; }, 10);
    posted.set_value();
    advanced.get_future().wait();
    ran_before_run = ran.load();
    EXPECT_TRUE(RunLooperUntilIdle(looper));
    looper->Quit();
  });
  posted.get_future().wait();
  // Advance waits for loopers with a thread of their own only.
  clock_.Advance(milliseconds(10));
  advanced.set_value();
  owner.join();
  EXPECT_FALSE(ran_before_run);
  EXPECT_TRUE(ran);
}

// Without a fixture: these make and drop clocks of their own.
TEST(ManualClockLifetimeTest, PendingTasksFallDueByRealTimeOnceTheClockGoes) {
  auto looper = LooperThread::Create("clock-gone");
  std::atomic<int> ran{0};
  {
    ManualClock clock;
    looper->PostTask(
        FROM_HERE, [&] { ++ran; }, 5);
    looper->PostTask(
        FROM_HERE, [&] { ++ran; }, 10);
    clock.Advance(milliseconds(5));
    EXPECT_EQ(ran, 1);
  }
  // The second falls due within 5ms of real time; the looper's real timer,
  // unused under the clock, wakes it.
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 2; }));

  // A task posted before a clock came falls due by that clock, and the next
  // clock may come once the first went.
  looper->PostTask(
      FROM_HERE, [&] { ++ran; }, 60000);
  ManualClock clock;
  clock.Advance(milliseconds(60000));
  EXPECT_EQ(ran, 3);
  looper->Quit();
}

TEST(LooperEnvironmentTest, MakesTheLoopersAndStopsThemWithTheirTasks) {
  struct Case {
    bool manual_clock;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.manual_clock ? "manual clock" : "steady clock");
    std::shared_ptr<Looper> main;
    std::atomic<bool> ran{false};
    auto pending = std::make_shared<int>(0);
    std::weak_ptr<int> pending_task = pending;
    {
      LooperEnvironment env(c.manual_clock);
      EXPECT_EQ(env.clock() != nullptr, c.manual_clock);
      main = LooperThread::MainLooper();
      ASSERT_NE(main, nullptr);
      EXPECT_NE(main->thread_id(), std::this_thread::get_id());
      for (auto* accessor :
           {&LooperThread::IOLooper, &LooperThread::FileLooper,
            &LooperThread::WorkerLooper, &LooperThread::ComputeLooper}) {
        EXPECT_NE(accessor(), nullptr);
      }
      main->PostTask(
          FROM_HERE, [&] { ran = true; }, 1);
      if (env.clock()) {
        env.clock()->Advance(milliseconds(1));
        EXPECT_TRUE(ran);
      } else {
        EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
      }
      main->PostTask(
          FROM_HERE, [keep = std::move(pending)] {}, 60000);
    }
    EXPECT_EQ(LooperThread::MainLooper(), nullptr);
    EXPECT_TRUE(pending_task.expired());  // dropped unrun
    EXPECT_FALSE(RunLooperUntilIdle(main, 1000));
  }
}

}  // namespace
}  // namespace manual_clock_test
}  // namespace base::threading
