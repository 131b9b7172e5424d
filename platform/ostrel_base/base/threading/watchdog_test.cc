/*
 * Runs the watchdog against the process-wide loopers and checks which reports reach its monitors.
 * A test sets limits, registers a recording monitor and posts a task that blocks on a gate, so a
 * looper is held for as long as the test wants. Reports come in on the watchdog's thread and are
 * stored under a lock; the test waits for the kind it needs before it opens the gate, since
 * opening it sooner could end the task below its limit. Where silence is expected, a second
 * watchdog with its own monitor shows that a hold was long enough to be noticed.
 */
#include "base/threading/watchdog.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::threading {
namespace {

using test::RunLooperUntilIdle;
using test::WaitUntil;

// One callback as received. Message reports carry no checker id, so theirs is stored as 0;
// `message` stays empty for the other kinds.
struct Event {
  std::string kind;
  int32_t looper_id;
  uint64_t checker_id;
  uint64_t ms;
  std::string message;
};

// Turns each callback into an Event. The watchdog's thread appends while the test thread reads, so
// `events_` is touched only under `mu_`.
class RecordingMonitor : public Watchdog::Monitor {
 public:
  void OnLooperOverdueDetect(int32_t id,
                             uint64_t checker,
                             uint64_t ms) override {
    Add({"detect", id, checker, ms, {}});
  }
  void OnLooperOverdue(int32_t id, uint64_t checker, uint64_t ms) override {
    Add({"end", id, checker, ms, {}});
  }
  void OnMessageOverdue(int32_t id,
                        const std::string& message,
                        uint64_t ms) override {
    Add({"message", id, 0, ms, message});
  }
  void OnLooperSevereOverdue(int32_t id,
                             uint64_t checker,
                             uint64_t ms) override {
    Add({"severe", id, checker, ms, {}});
  }

  // Returns a copy, so callers can walk the list without the lock while further reports are
  // appended.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Keeps the order of arrival: index 0 is the first report of that kind for the looper and index
  // 1 belongs to the next hold.
  std::vector<Event> Of(const std::string& kind, int32_t id) {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.kind == kind && e.looper_id == id)
        out.push_back(e);
    }
    return out;
  }
  // An event recorded earlier satisfies this at once. A test that expects a second report of the
  // same kind has to wait for the count instead.
  bool WaitFor(const std::string& kind, int32_t id) {
    return WaitUntil([&] { return !Of(kind, id).empty(); });
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<Event> events_;
};

// Holds a looper inside one task until released.
class Gate {
 public:
  // The gate stays open once released, so a release that comes before the task reaches Wait is not
  // lost: the predicate is already true there.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Bounded, so a broken watchdog fails the test instead of hanging it.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The task owns its gate: a test that returns early, or a monitor that
// reports another task first, must not leave the looper waiting on a gate
// gone with the test's stack.
std::shared_ptr<Gate> Hold(const std::shared_ptr<Looper>& looper,
                           const Location& from) {
  auto gate = std::make_shared<Gate>();
  // The caller's `from` is passed on rather than a FROM_HERE of this helper, so message reports
  // name the line in the test that asked for the hold.
  looper->PostTask(from, [gate] { gate->Wait(); });
  return gate;
}

// Arguments in milliseconds, in the order detect, message, severe. The smallest limit also sets
// how often the watchdog looks: a quarter of it, kept within 5 to 250 ms. Limits(30, 30, 300)
// gives 30 / 4 = 7 ms between looks, Limits(1, 1, 2) gives 0, raised to 5.
std::unique_ptr<Watchdog::Config> Limits(uint64_t looper,
                                         uint64_t message,
                                         uint64_t severe) {
  auto config = std::make_unique<Watchdog::Config>();
  config->looper_overdue_ms = looper;
  config->message_overdue_ms = message;
  config->severe_overdue_ms = severe;
  return config;
}

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LooperThread::InitializeLoopers("wd", LooperOptions{});
  }
  // The monitor comes off first and the watchdog is destroyed next, which joins its thread; only
  // then do the loopers go, so no look at them overlaps their teardown. Ids without a registration
  // are harmless here, as removing from them does nothing.
  void TearDown() override {
    for (int32_t id = 1; id <= 7; ++id) {
      dog_->RemoveMonitor(id, monitor_);
      dog_->RemoveMessageMonitor(id, monitor_);
    }
    dog_.reset();
    LooperThread::UnInitializeLoopers();
  }

  // Held by pointer so that TearDown can end the watchdog before the loopers, which a plain member
  // would outlive.
  std::unique_ptr<Watchdog> dog_ = std::make_unique<Watchdog>();
  std::shared_ptr<RecordingMonitor> monitor_ =
      std::make_shared<RecordingMonitor>();
};

TEST_F(WatchdogTest, HeldLooperIsReportedOnceWithTheTaskLocation) {
  auto looper_only = std::make_shared<RecordingMonitor>();
  // Detect and message fall due together at 30 ms. The severe limit leaves about 270 ms more, or
  // nearly forty looks at 7 ms each, in which a repeated report would show up.
  dog_->SetConfig(kMainLooperId, Limits(30, 30, 300));
  dog_->AddMonitor(kMainLooperId, monitor_);
  dog_->AddMessageMonitor(kMainLooperId, monitor_);
  dog_->AddMonitor(kMainLooperId, looper_only);

  // Stored once because each FROM_HERE names its own line; the expected text must come from the
  // very Location that was posted.
  const Location held_from = FROM_HERE;
  auto gate = Hold(LooperThread::MainLooper(), held_from);
  // Held until the last detection is in: by then the earlier ones would have
  // come many times over if they repeated.
  ASSERT_TRUE(monitor_->WaitFor("severe", kMainLooperId));
  gate->Release();
  ASSERT_TRUE(monitor_->WaitFor("end", kMainLooperId));
  // Monitors are called one after another, `monitor_` first, so its end report does not mean that
  // `looper_only` has had its own yet.
  ASSERT_TRUE(looper_only->WaitFor("end", kMainLooperId));

  const auto detect = monitor_->Of("detect", kMainLooperId);
  const auto message = monitor_->Of("message", kMainLooperId);
  const auto severe = monitor_->Of("severe", kMainLooperId);
  const auto end = monitor_->Of("end", kMainLooperId);
  ASSERT_EQ(detect.size(), 1u);
  ASSERT_EQ(message.size(), 1u);
  ASSERT_EQ(severe.size(), 1u);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(message[0].message, Watchdog::Describe(held_from));
  EXPECT_NE(message[0].message.find("watchdog_test.cc:"), std::string::npos);
  // A lower bound only: the time is what the task had run at the look that noticed it, which can
  // be some milliseconds past the limit.
  EXPECT_GE(detect[0].ms, 30u);
  EXPECT_GE(severe[0].ms, 300u);
  // The task ran at least until the severe report was in.
  EXPECT_GE(end[0].ms, severe[0].ms);
  // The id is given out at detection and kept with the followed task until its end report is
  // queued, so all three reports of this hold share it.
  EXPECT_EQ(end[0].checker_id, detect[0].checker_id);
  EXPECT_EQ(severe[0].checker_id, detect[0].checker_id);
  // Message reports go to message monitors only.
  EXPECT_TRUE(looper_only->Of("message", kMainLooperId).empty());
  EXPECT_EQ(looper_only->Of("detect", kMainLooperId).size(), 1u);

  // A second hold is a new incident with a new checker id.
  auto again = Hold(LooperThread::MainLooper(), FROM_HERE);
  // The first hold's event is still in the list, so WaitFor would return at once; the count of two
  // proves the new one.
  ASSERT_TRUE(WaitUntil(
      [&] { return monitor_->Of("detect", kMainLooperId).size() == 2; }));
  again->Release();
  ASSERT_TRUE(WaitUntil(
      [&] { return monitor_->Of("end", kMainLooperId).size() == 2; }));
  EXPECT_NE(monitor_->Of("end", kMainLooperId)[1].checker_id,
            end[0].checker_id);
  // TearDown removes only `monitor_`. If an assertion returns early, destroying the watchdog still
  // ends the calls to this one.
  dog_->RemoveMonitor(kMainLooperId, looper_only);
}

// A place that posts for many callers can say which one a task is for; the
// text outlives the string it was made from.
TEST_F(WatchdogTest, APostingPlaceCarriesItsDescription) {
  // Ten minutes keeps the looper limits out of reach, leaving the 30 ms message limit as the one
  // that matters.
  dog_->SetConfig(kMainLooperId, Limits(600000, 30, 600000));
  dog_->AddMessageMonitor(kMainLooperId, monitor_);
  const Location place = FROM_HERE;
  std::shared_ptr<Gate> gate;
  {
    std::string text = "cgi path:";
    text += "/api/x";
    gate = Hold(LooperThread::MainLooper(), place.WithDescription(text));
  }
  ASSERT_TRUE(monitor_->WaitFor("message", kMainLooperId));
  gate->Release();
  const auto message = monitor_->Of("message", kMainLooperId);
  ASSERT_EQ(message.size(), 1u);
  // Describe(place) yields file, line and function without a description, so the blank and the
  // text are added by hand.
  EXPECT_EQ(message[0].message, Watchdog::Describe(place) + " cgi path:/api/x");
  // WithDescription leaves the Location it is called on unchanged, which the expected text above
  // relies on too.
  EXPECT_STREQ(place.description(), "");
}

TEST_F(WatchdogTest, LoopersThatKeepUpAreNeverReported) {
  // Walks the ids as a range, so each id from main to compute must have a looper: LooperById is
  // dereferenced below without a check.
  for (int32_t id = kMainLooperId; id <= kComputeLooperId; ++id) {
    dog_->SetConfig(id, Limits(2000, 2000, 10000));
    dog_->AddMonitor(id, monitor_);
    dog_->AddMessageMonitor(id, monitor_);
  }
  for (int round = 0; round < 20; ++round) {
    for (int32_t id = kMainLooperId; id <= kComputeLooperId; ++id) {
      for (int i = 0; i < 50; ++i)
        LooperThread::LooperById(id)->PostTask(FROM_HERE, [] {});
    }
  }
  for (int32_t id = kMainLooperId; id <= kComputeLooperId; ++id)
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::LooperById(id)));

  // A second watchdog with a tight limit sees a short hold on IO: by then
  // this one has looked at every looper many times.
  auto marker = std::make_shared<RecordingMonitor>();
  // Two watchdogs may follow the same looper, as each keeps its own record of the task it has
  // seen. This one looks every 50 / 4 = 12 ms.
  Watchdog sentinel;
  sentinel.SetConfig(kIOLooperId, Limits(50, 50, 50));
  sentinel.AddMonitor(kIOLooperId, marker);
  auto gate = Hold(LooperThread::IOLooper(), FROM_HERE);
  ASSERT_TRUE(marker->WaitFor("detect", kIOLooperId));
  gate->Release();
  ASSERT_TRUE(marker->WaitFor("end", kIOLooperId));
  sentinel.RemoveMonitor(kIOLooperId, marker);

  // That hold stays far under this watchdog's limits.
  for (const Event& e : monitor_->Events())
    ADD_FAILURE() << e.kind << " on looper " << e.looper_id;
}

TEST_F(WatchdogTest, SwitchedOffChecksReportNothing) {
  dog_->SetConfig(kMainLooperId, Limits(20, 20, 20));
  dog_->AddMonitor(kMainLooperId, monitor_);
  dog_->AddMessageMonitor(kMainLooperId, monitor_);
  dog_->SetLooperCheckEnabled(false);
  dog_->SetMessageCheckEnabled(false);

  // A second watchdog with the checks on shows when the hold was seen.
  Watchdog sentinel;
  auto marker = std::make_shared<RecordingMonitor>();
  // Five times the limit under test: once the severe report is in, the hold has lasted at least
  // 100 ms, while `dog_` would have reported at 20 ms with its checks on.
  sentinel.SetConfig(kMainLooperId, Limits(100, 100, 100));
  sentinel.AddMonitor(kMainLooperId, marker);
  auto gate = Hold(LooperThread::MainLooper(), FROM_HERE);
  ASSERT_TRUE(marker->WaitFor("severe", kMainLooperId));
  gate->Release();
  ASSERT_TRUE(marker->WaitFor("end", kMainLooperId));
  sentinel.RemoveMonitor(kMainLooperId, marker);
  // This covers end reports as well: they are sent only for a task that was detected, and with the
  // looper check off none was.
  EXPECT_TRUE(monitor_->Events().empty());

  // Switched on again, the next hold is reported.
  dog_->SetLooperCheckEnabled(true);
  dog_->SetMessageCheckEnabled(true);
  auto next = Hold(LooperThread::MainLooper(), FROM_HERE);
  ASSERT_TRUE(monitor_->WaitFor("message", kMainLooperId));
  ASSERT_TRUE(monitor_->WaitFor("detect", kMainLooperId));
  next->Release();
  ASSERT_TRUE(monitor_->WaitFor("end", kMainLooperId));
}

TEST_F(WatchdogTest, MonitorMayRemoveItselfFromItsCallback) {
  // Removes the last registration from the watchdog's own thread. That works because monitors are
  // called without the watchdog's lock, and because a removal made on that thread does not wait
  // for the thread to finish.
  class SelfRemoving : public RecordingMonitor {
   public:
    explicit SelfRemoving(Watchdog* dog) : dog_(dog) {}
    void OnLooperOverdueDetect(int32_t id,
                               uint64_t checker,
                               uint64_t ms) override {
      RecordingMonitor::OnLooperOverdueDetect(id, checker, ms);
      // shared_from_this gives a pointer equal to the registered one, which is how the removal
      // finds it. The event is recorded first, so the test can already be waiting on it.
      dog_->RemoveMonitor(id, shared_from_this());
    }

   private:
    Watchdog* dog_;
  };
  auto self_removing = std::make_shared<SelfRemoving>(dog_.get());
  // With equal limits the severe report is queued in the same look as the detection. It still
  // reaches the monitor after the removal, because each report carries its own copy of the monitor
  // list.
  dog_->SetConfig(kWorkerLooperId, Limits(20, 20, 20));
  dog_->AddMonitor(kWorkerLooperId, self_removing);
  auto gate = Hold(LooperThread::WorkerLooper(), FROM_HERE);
  ASSERT_TRUE(self_removing->WaitFor("detect", kWorkerLooperId));
  gate->Release();
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::WorkerLooper()));
  // Registering again restarts the watchdog's thread.
  dog_->AddMonitor(kWorkerLooperId, monitor_);
  auto again = Hold(LooperThread::WorkerLooper(), FROM_HERE);
  ASSERT_TRUE(monitor_->WaitFor("detect", kWorkerLooperId));
  again->Release();
  ASSERT_TRUE(monitor_->WaitFor("end", kWorkerLooperId));
  // Still one after the second hold, so the removal lasted across the restart of the thread.
  EXPECT_EQ(self_removing->Of("detect", kWorkerLooperId).size(), 1u);
}

TEST_F(WatchdogTest, IdsResolveToTheProcessWideLoopers) {
  // The table holds references to the loopers, so they outlive UnInitializeLoopers below; the null
  // lookups there show that the ids were dropped, not merely that the objects died.
  const struct {
    int32_t id;
    std::shared_ptr<Looper> looper;
  } cases[] = {
      {kMainLooperId, LooperThread::MainLooper()},
      {kIOLooperId, LooperThread::IOLooper()},
      {kFileLooperId, LooperThread::FileLooper()},
      {kWorkerLooperId, LooperThread::WorkerLooper()},
      {kComputeLooperId, LooperThread::ComputeLooper()},
      {0, nullptr},
      {6, nullptr},
      {7, nullptr},
      {-1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(LooperThread::LooperById(c.id), c.looper);
    const auto tid = LooperThread::LooperThreadById(c.id);
    if (!c.looper) {
      EXPECT_FALSE(tid.has_value());
      continue;
    }
    std::atomic<int32_t> seen{0};
    // The task reports the kernel's id of the thread it runs on. It writes to a local by
    // reference, so the looper has to be idle before `seen` is read and goes out of scope.
    c.looper->PostTask(FROM_HERE, [&seen] {
      seen = static_cast<int32_t>(syscall(SYS_gettid));
    });
    ASSERT_TRUE(RunLooperUntilIdle(c.looper));
    ASSERT_TRUE(tid.has_value());
    EXPECT_EQ(*tid, seen.load());
  }

  LooperThread::UnInitializeLoopers();
  EXPECT_EQ(LooperThread::LooperById(kMainLooperId), nullptr);
  EXPECT_FALSE(LooperThread::LooperThreadById(kMainLooperId).has_value());
}

TEST_F(WatchdogTest, ProcessWideWatchdogIsOneAndIgnoresUnknownRemovals) {
  Watchdog* dog = LooperThread::GetWatchdog();
  ASSERT_NE(dog, nullptr);
  EXPECT_EQ(dog, LooperThread::GetWatchdog());
  // Removing what was never added, for ids with and without a looper.
  for (int32_t id = 0; id <= 7; ++id) {
    dog->RemoveMonitor(id, monitor_);
    dog->RemoveMessageMonitor(id, monitor_);
  }
  dog->AddMonitor(kFileLooperId, monitor_);
  dog->AddMonitor(kFileLooperId, monitor_);  // kept once
  dog->SetConfig(kFileLooperId, Limits(20, 20, 20));
  auto gate = Hold(LooperThread::FileLooper(), FROM_HERE);
  ASSERT_TRUE(monitor_->WaitFor("detect", kFileLooperId));
  gate->Release();
  ASSERT_TRUE(monitor_->WaitFor("end", kFileLooperId));
  // TearDown cleans up `dog_` only, and this watchdog is shared by the whole process, so the
  // registration and the tight limits are undone here. The null configuration brings back the
  // defaults.
  dog->RemoveMonitor(kFileLooperId, monitor_);
  dog->SetConfig(kFileLooperId, nullptr);
  // A double registration would have delivered the one detection twice, and both calls would have
  // come before the end report waited for above.
  EXPECT_EQ(monitor_->Of("detect", kFileLooperId).size(), 1u);
}

// Registrations change from several threads while the loopers run and the
// watchdog reports; meant for the tsan preset as much as for results.
TEST_F(WatchdogTest, RegistrationsRaceWithReports) {
  // With these limits the 3 ms tasks below are overdue for all three checks, though a look every 5
  // ms may miss some of them; no exact count is expected.
  for (int32_t id = kMainLooperId; id <= kComputeLooperId; ++id)
    dog_->SetConfig(id, Limits(1, 1, 2));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own monitor, so its removals cannot undo a registration made by
      // another thread.
      auto mine = std::make_shared<RecordingMonitor>();
      for (int i = 0; i < 200; ++i) {
        // Spreads the threads over ids 1 to 5: thread 0 starts at 1 and thread 3 at 4, and with i
        // = 4 thread 3 gets 1 + 7 % 5 = 3.
        const int32_t id = 1 + (i + t) % 5;
        dog_->AddMonitor(id, mine);
        dog_->AddMessageMonitor(id, mine);
        dog_->SetLooperCheckEnabled(i % 3 != 0);
        LooperThread::LooperById(id)->PostTask(FROM_HERE, [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        });
        // May take away the last registration and stop the watchdog's thread while another
        // thread's AddMonitor starts it again, so stopping, joining and restarting are raced too.
        dog_->RemoveMonitor(id, mine);
        dog_->RemoveMessageMonitor(id, mine);
      }
    });
  }
  for (auto& th : threads)
    th.join();
  dog_->SetLooperCheckEnabled(true);
  // Each looper was given 160 tasks of 3 ms, about half a second of work. It must be drained
  // first, or a leftover task could supply the detection meant for the gate below.
  for (int32_t id = kMainLooperId; id <= kComputeLooperId; ++id)
    EXPECT_TRUE(RunLooperUntilIdle(LooperThread::LooperById(id)));
  // And it still works afterwards.
  dog_->AddMonitor(kComputeLooperId, monitor_);
  auto gate = Hold(LooperThread::ComputeLooper(), FROM_HERE);
  ASSERT_TRUE(monitor_->WaitFor("detect", kComputeLooperId));
  gate->Release();
  ASSERT_TRUE(monitor_->WaitFor("end", kComputeLooperId));
}

}  // namespace
}  // namespace base::threading
