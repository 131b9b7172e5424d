// The automatic relaunch check on the main looper's own thread, with a
// short tick on a clock the test moves, no random extra, a local hour and an
// idle source of the test's own in the runtime's slot.
#include "kevda/services/update/update_core/update_operation/upgrade_check_auto_relaunch_operation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/update/update_core/update_operation/auto_relaunch_timing_peer_for_test.h"
#include "kevda/services/update/update_core/update_operation/fake_user_idle_for_test.h"

namespace UPDATE_CORE {
namespace {

using base::threading::LooperThread;
using base::threading::test::RunOnMainLooper;
using namespace fake_idle;

constexpr uint64_t kTestTickMs = 2;

class AutoRelaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the loopers, gone after them.
    clock_ = std::make_unique<base::threading::test::ManualClock>();
    base::threading::LooperOptions options;
    options.create_io = false;
    options.create_file = false;
    options.create_worker = false;
    options.create_compute = false;
    options.async_worker_count = 1;
    LooperThread::InitializeLoopers("updrelaunch", options);
    saved_hooks_ = kevda::GetRuntimeHooks();
    kevda::MutableRuntimeHooks().user_idle_ms = &FakeIdle;
    ResetFakeUserIdle();
    UPDATE_CORE::AutoRelaunchTimingTestPeer::Set(kTestTickMs, 0, &TestHour);
  }
  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([&] { op_.reset(); }));
    LooperThread::UnInitializeLoopers();
    clock_.reset();
    UPDATE_CORE::AutoRelaunchTimingTestPeer::Set(
        kAutoRelaunchTickMs, kAutoRelaunchMaxExtraSeconds, nullptr);
    kevda::MutableRuntimeHooks() = saved_hooks_;
  }

  // Starts a check; its answers land in `answers_` (reads of the idle
  // source at that moment).
  void Start(int64_t duration, int start_hour, int end_hour) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      op_ = std::make_shared<UpgradeCheckAutoRelaunchOperation>();
      EXPECT_TRUE(op_->Start({duration, start_hour, end_hour}, [this](bool v) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back({v, g_reads.load()});
      }));
    }));
  }
  struct Answer {
    bool value;
    int reads;
  };
  std::vector<Answer> Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // Lets ticks pass one at a time until `done` holds; false after
  // `max_ticks`.
  bool TickUntil(const std::function<bool()>& done, int max_ticks = 100000) {
    for (int tick = 0; tick < max_ticks; ++tick) {
      if (done())
        return true;
      clock_->Advance(std::chrono::milliseconds(kTestTickMs));
    }
    return done();
  }
  bool WaitForAnswer() {
    return TickUntil([&] { return !Answers().empty(); });
  }
  // Lets `ticks` ticks pass.
  void Ticks(int ticks) {
    clock_->Advance(std::chrono::milliseconds(kTestTickMs * ticks));
    ASSERT_TRUE(
        base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  kevda::test::LogCaptureForTest log_;
  std::unique_ptr<base::threading::test::ManualClock> clock_;
  kevda::RuntimeHooks saved_hooks_;
  std::shared_ptr<UpgradeCheckAutoRelaunchOperation> op_;
  std::mutex mutex_;
  std::vector<Answer> answers_;
};

TEST(AutoRelaunchWindowTest, HoursInsideTheWindow) {
  const struct {
    int start, end;
    std::vector<int> inside;
  } cases[] = {
      {22, 6, {0, 1, 2, 3, 4, 5, 22, 23}},
      {1, 6, {1, 2, 3, 4, 5}},
      {0, 23, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
      {5, 5, {}},
      {0, 0, {}},
      {24, 6, {}},
      {-1, 6, {}},
      {3, 24, {}},
      {3, -2, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> inside;
    for (int hour = 0; hour < 24; ++hour) {
      if (UpgradeCheckAutoRelaunchOperation::IsTimeInRange(c.start, c.end,
                                                           hour))
        inside.push_back(hour);
    }
    EXPECT_EQ(inside, c.inside) << c.start << " to " << c.end;
  }
}

TEST_F(AutoRelaunchTest, IdleThroughTheCountAnswersTrueAndInputStartsItOver) {
  // One minute of idleness is 60 ticks; the source is read when the window
  // opens and then once a tick. Input seen at the 31st read (the 30th tick)
  // starts the count over.
  const struct {
    int drop_at;
    int answer_read;
  } cases[] = {{0, 61}, {31, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop_at);
    g_reads = 0;
    g_drop_at = c.drop_at;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.clear();
    }
    Start(1, 1, 6);
    ASSERT_TRUE(WaitForAnswer());
    Ticks(20);
    const auto got = Answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].value);
    // The answer runs as a task after the tick that set it; a tick may
    // slip in between.
    EXPECT_GE(got[0].reads, c.answer_read);
    EXPECT_LE(got[0].reads, c.answer_read + 2);
    // Once answered the source is no longer read.
    EXPECT_LE(g_reads.load(), got[0].reads + 1);
    ASSERT_TRUE(RunOnMainLooper([&] { op_.reset(); }));
  }
  EXPECT_EQ(log_.Count("UserActive: restart count:60"), 1u) << log_.Text();
}

TEST_F(AutoRelaunchTest, TheWindowClosingFirstAnswersFalse) {
  g_hour = 23;
  Start(10, 22, 6);
  ASSERT_TRUE(TickUntil([] { return g_reads >= 10; }));
  g_hour = 6;
  ASSERT_TRUE(WaitForAnswer());
  Ticks(20);
  const auto got = Answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].value);
}

TEST_F(AutoRelaunchTest, NothingIsWatchedBeforeTheWindowOpens) {
  g_hour = 12;
  Start(1, 22, 6);
  Ticks(50);
  EXPECT_EQ(g_reads.load(), 0);
  // Time before the window does not count: the whole minute runs from the
  // opening.
  g_hour = 22;
  ASSERT_TRUE(WaitForAnswer());
  const auto got = Answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].value);
  EXPECT_GE(got[0].reads, 61);
}

TEST_F(AutoRelaunchTest, AWindowThatNeverOpensNeverAnswers) {
  const struct {
    const char* name;
    int start, end;
    bool slot;
    const char* log;
    bool once;
  } cases[] = {
      {"equal hours", 3, 3, true, "start_hour == end_hour", false},
      {"hour above 23", 1, 24, true, "hour invalid", false},
      {"negative hour", -1, 6, true, "hour invalid", false},
      {"no activity source", 1, 6, false, "no user activity source", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kevda::MutableRuntimeHooks().user_idle_ms = c.slot ? &FakeIdle : nullptr;
    g_reads = 0;
    const size_t before = log_.Count(c.log);
    Start(0, c.start, c.end);
    Ticks(100);
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(g_reads.load(), 0);
    const size_t lines = log_.Count(c.log) - before;
    if (c.once)
      EXPECT_EQ(lines, 1u);
    else
      EXPECT_GT(lines, 1u);
    ASSERT_TRUE(RunOnMainLooper([&] { op_.reset(); }));
  }
}

TEST_F(AutoRelaunchTest, AnUnreadableIdleTimeCountsAsInput) {
  g_unknown = true;
  Start(1, 1, 6);
  Ticks(200);
  EXPECT_TRUE(Answers().empty());
  EXPECT_GT(g_reads.load(), 61);
  EXPECT_EQ(log_.Count("user idle time unknown"), 1u);
  // Readable again: idle from there on.
  const int reads = g_reads;
  g_unknown = false;
  ASSERT_TRUE(WaitForAnswer());
  EXPECT_TRUE(Answers()[0].value);
  EXPECT_GE(Answers()[0].reads, reads + 59);
}

TEST_F(AutoRelaunchTest, StopSuppressesTheAnswerAndLaterInput) {
  Start(1, 1, 6);
  ASSERT_TRUE(TickUntil([] { return g_reads >= 5; }));
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_TRUE(op_->Stop());
    EXPECT_TRUE(op_->Stop());
    op_->UserActive();
  }));
  const int reads = g_reads;
  Ticks(100);
  EXPECT_TRUE(Answers().empty());
  EXPECT_EQ(g_reads.load(), reads);
  EXPECT_EQ(log_.Count("UserActive: restart count"), 0u);
}

}  // namespace
}  // namespace UPDATE_CORE
