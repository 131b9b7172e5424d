/*
 * Checks the focus service on three levels: listener calls and log lines with a service driven
 * directly on the test thread, front and back reports under a manual clock, and creation through
 * the runtime's registry. Listener cases compare whole sequences of names, so a missing, doubled
 * or reordered update fails. Life-cycle cases call the service on the main looper and advance the
 * clock from the test thread, which makes the settle time exact. The life cycle outlives a case,
 * so cases that may have paused it report a resume at their end.
 */
#include "kevda/services/window_state/window_state_biz_service_impl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "util/applifecycle/app_lifecycle.h"

namespace kevda {
namespace window_state_biz_service_test {
namespace {

// Records the names it is told, in order. The optional `during` hook runs after the name is
// stored, so a test can change the listener set in the middle of a walk and still see the update
// that triggered it.
class RecordingListener : public WindowStateBizServiceListener {
 public:
  void OnFocusWindowUpdate(const std::string& focus_window) override {
    updates.push_back(focus_window);
    if (during)
      during();
  }
  std::vector<std::string> updates;
  std::function<void()> during;
};

class WindowStateBizServiceTest : public ::testing::Test {
 protected:
  // The body runs once both members exist, and log_ is declared before service_, so the capture is
  // in place when OnInit logs its line. The log counts below include that line.
  WindowStateBizServiceTest() { service_.OnInit(); }
  ~WindowStateBizServiceTest() override {
    service_.OnUnInit();
    // A loss of the focus off any looper pauses the process-wide life cycle
    // at once: later cases start in front again.
    util::applifecycle::ReportAppResume();
  }

  test::LogCaptureForTest log_;
  WindowStateBizServiceImpl service_;
};

TEST_F(WindowStateBizServiceTest,
       FocusChangesReachListenersOnlyWhenTheFocusMoves) {
  enum Op { kGain, kLose, kRelease };
  // `updates` is the full sequence expected from `ops`. In the first row the loss of "main" comes
  // after "settings" took the focus, so it adds nothing; the loss of "settings" then adds the
  // empty name.
  const struct {
    const char* what;
    std::vector<std::pair<Op, std::string>> ops;
    std::vector<std::string> updates;
  } cases[] = {
      {"gain, another gain, stale loss, loss",
       {{kGain, "main"},
        {kGain, "settings"},
        {kLose, "main"},
        {kLose, "settings"}},
       {"main", "settings", ""}},
      {"gain twice", {{kGain, "main"}, {kGain, "main"}}, {"main"}},
      {"release of another window", {{kGain, "a"}, {kRelease, "b"}}, {"a"}},
      {"gain then loss", {{kGain, "a"}, {kLose, "a"}}, {"a", ""}},
      {"gain then release", {{kGain, "a"}, {kRelease, "a"}}, {"a", ""}},
      // With no focus, the empty name matches and is fired again.
      {"empty loss with no focus", {{kLose, ""}, {kRelease, ""}}, {"", ""}},
      {"gain of the empty name with no focus", {{kGain, ""}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service for each row: a focus left by the row before, such as "main", would swallow a
    // gain of the same name.
    WindowStateBizServiceImpl service;
    RecordingListener listener;
    service.AddListener(&listener);
    for (const auto& [op, name] : c.ops) {
      switch (op) {
        case kGain:
          service.WindowGainFocus(name);
          break;
        case kLose:
          service.WindowLoseFocus(name);
          break;
        case kRelease:
          service.WindowReleaseFocus(name);
          break;
      }
    }
    EXPECT_EQ(listener.updates, c.updates);
    // The listener lives on this stack frame and the service does not own it, so it is taken out
    // before either goes.
    service.RemoveListener(&listener);
  }
}

TEST_F(WindowStateBizServiceTest, ListenersAreKeptOnceAndLogged) {
  RecordingListener a;
  service_.AddListener(&a);
  service_.AddListener(&a);
  service_.WindowGainFocus("main");
  service_.WindowGainFocus("main");
  EXPECT_EQ(a.updates, (std::vector<std::string>{"main"}));
  // Both calls are logged, although the set keeps one entry: the log line comes before the insert.
  // The single update above shows that the second add had no effect.
  EXPECT_EQ(log_.Count("add listener:0x"), 2u);
  EXPECT_EQ(log_.Count("focus window change to main"), 1u);

  service_.RemoveListener(&a);
  // The change is still made and logged without listeners, which is why the total below counts two
  // changes.
  service_.WindowLoseFocus("main");
  EXPECT_EQ(a.updates.size(), 1u);
  EXPECT_EQ(log_.Count("remove listener:0x"), 1u);
  EXPECT_EQ(log_.Count("OnInit] OnInit"), 1u);
  // OnInit, two adds, two changes, one removal.
  EXPECT_EQ(log_.Count("[window_state_biz_service_impl.cc:"), 6u);
}

TEST_F(WindowStateBizServiceTest, ListenersMayLeaveDuringANotification) {
  // Three listeners in one block so their order (by address) is known.
  auto listeners = std::make_unique<RecordingListener[]>(3);
  RecordingListener* first = &listeners[0];
  RecordingListener* second = &listeners[1];
  RecordingListener* third = &listeners[2];
  for (int i = 0; i < 3; ++i)
    service_.AddListener(&listeners[i]);
  // The first removes itself and the third; the third is not called.
  first->during = [&] {
    service_.RemoveListener(first);
    service_.RemoveListener(third);
  };
  service_.WindowGainFocus("main");
  EXPECT_EQ(first->updates, (std::vector<std::string>{"main"}));
  EXPECT_EQ(second->updates, (std::vector<std::string>{"main"}));
  EXPECT_TRUE(third->updates.empty());
  // A second walk shows that the removals last: the second listener alone hears the empty name.
  service_.WindowLoseFocus("main");
  EXPECT_EQ(first->updates.size(), 1u);
  EXPECT_EQ(second->updates, (std::vector<std::string>{"main", ""}));
  service_.RemoveListener(second);
}

// Collects what the life-cycle manager passes on, not what the service reports to it. Two gains in
// a row therefore appear as one "resume" in the table below.
class LifecycleRecorder : public util::applifecycle::IAppLifecycleListener {
 public:
  void OnResume(uint64_t) override { events.push_back("resume"); }
  void OnPause() override { events.push_back("pause"); }
  // Touched on the main looper only.
  std::vector<std::string> events;
};

// The focus is the application's front and back: a gain resumes at once, the
// loss of the last focus pauses once no window took it within the settle
// time, and moving the focus between the application's windows is no pause.
TEST(WindowStateLifecycleTest, FocusReportsFrontAndBackAfterTheSettleTime) {
  using std::chrono::milliseconds;
  const milliseconds settle(WindowStateBizServiceImpl::kPauseSettleMs);
  enum Op { kGain, kLose, kClose, kWait, kWaitLess };
  // The fourth row traces the deadline. The loss of "main" at 0 ms would pause at 500; the clock
  // moves to 499, "note" takes the focus and cancels that, and its close arms a new pause for 999.
  // The last wait ends at 998, so no pause is recorded.
  const struct {
    const char* what;
    std::vector<std::pair<Op, std::string>> ops;
    std::vector<std::string> events;
  } cases[] = {
      {"gain, loss, settle",
       {{kGain, "main"}, {kLose, "main"}, {kWait, ""}},
       {"resume", "pause"}},
      {"focus moves to another own window",
       {{kGain, "main"}, {kLose, "main"}, {kGain, "note"}, {kWait, ""}},
       {"resume"}},
      {"a loss not yet settled",
       {{kGain, "main"}, {kLose, "main"}, {kWaitLess, ""}},
       {"resume"}},
      {"the settle time counts from the last loss",
       {{kGain, "main"},
        {kLose, "main"},
        {kWaitLess, ""},
        {kGain, "note"},
        {kClose, "note"},
        {kWaitLess, ""}},
       {"resume"}},
      {"a closed window's focus",
       {{kGain, "main"}, {kClose, "main"}, {kWait, ""}},
       {"resume", "pause"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own looper and a clock that moves only when told to, so no delayed task
    // carries over from the row before.
    base::threading::test::LooperEnvironment env(/*manual_clock=*/true);
    util::applifecycle::InitializeAppLifecycleManager();
    LifecycleRecorder recorder;
    auto service = std::make_unique<WindowStateBizServiceImpl>();
    // The pause is reported before the recorder is added, so it is not among the events, and the
    // first gain is then a real change from back to front.
    ASSERT_TRUE(base::threading::test::RunOnMainLooper([&] {
      // Every case starts in the background.
      util::applifecycle::ReportAppPause();
      util::applifecycle::AddAppLifecycleListener(&recorder);
    }));
    for (const auto& [op, name] : c.ops) {
      if (op == kWait || op == kWaitLess) {
        // 500 ms reaches the deadline of a pause armed just before; 499 ms stops one short of it.
        env.clock()->Advance(op == kWait ? settle : settle - milliseconds(1));
        continue;
      }
      ASSERT_TRUE(base::threading::test::RunOnMainLooper([&, op = op] {
        if (op == kGain)
          service->WindowGainFocus(name);
        else if (op == kLose)
          service->WindowLoseFocus(name);
        else
          service->WindowReleaseFocus(name);
      }));
    }
    // The recorder leaves before the resume, which would otherwise be added to its events. The
    // service is destroyed on the main looper, where its pending pause was posted.
    ASSERT_TRUE(base::threading::test::RunOnMainLooper([&] {
      util::applifecycle::RemoveAppLifecycleListener(&recorder);
      service.reset();
      // The life cycle is the process's: later cases start in front.
      util::applifecycle::ReportAppResume();
    }));
    EXPECT_EQ(recorder.events, c.events);
  }
}

// A service that goes with a pause still settling leaves nothing behind.
TEST(WindowStateLifecycleTest, ASettlingPauseEndsWithTheService) {
  base::threading::test::LooperEnvironment env(/*manual_clock=*/true);
  util::applifecycle::InitializeAppLifecycleManager();
  LifecycleRecorder recorder;
  ASSERT_TRUE(base::threading::test::RunOnMainLooper([&] {
    // Already in front before the recorder listens, so the gain below brings no "resume" and the
    // expected list is empty.
    util::applifecycle::ReportAppResume();
    util::applifecycle::AddAppLifecycleListener(&recorder);
    // Local to this task: it is destroyed when the task ends, just after the loss armed a pause,
    // and without OnUnInit. The cancel in the destructor is what is tested.
    WindowStateBizServiceImpl service;
    service.WindowGainFocus("main");
    service.WindowLoseFocus("main");
  }));
  // Moves the full settle time, so a pause task that was still valid would fall due here and be
  // recorded.
  env.clock()->Advance(
      std::chrono::milliseconds(WindowStateBizServiceImpl::kPauseSettleMs));
  ASSERT_TRUE(base::threading::test::RunOnMainLooper(
      [&] { util::applifecycle::RemoveAppLifecycleListener(&recorder); }));
  EXPECT_TRUE(recorder.events.empty());
}

TEST(WindowStateBizServiceRegistryTest,
     TheRegistryMakesItUnderBusinessIdFortyFive) {
  // The capture is not started here; it lends its directory to the runtime, which is prepared with
  // it as the log directory.
  test::LogCaptureForTest log(/*start=*/false);
  RuntimePrepareConfig config;
  // The last check counts a line written with KLOG(6), so the log has to take in that level.
  config.log_level = 7;
  config.log_dir = log.dir();
  Runtime::PrepareRuntime(config);
  WindowStateBizService* service = QueryWindowStateBizService();
  ASSERT_NE(service, nullptr);
  // Shows that the registry built the registered implementation, not just something behind the
  // interface.
  EXPECT_NE(dynamic_cast<WindowStateBizServiceImpl*>(service), nullptr);
  // The service lives on the main looper, which runs on its own thread.
  RecordingListener listener;
  ASSERT_TRUE(base::threading::test::RunOnMainLooper([&] {
    service->AddListener(&listener);
    service->WindowGainFocus("main");
    // Removed in the same task, since the listener is on this stack frame while the service lives
    // until the shutdown.
    service->RemoveListener(&listener);
  }));
  EXPECT_EQ(listener.updates, (std::vector<std::string>{"main"}));
  Runtime::ShutdownRuntime();
  // After the shutdown the registry answers null, and the `service` pointer from above must not be
  // used any more.
  EXPECT_EQ(QueryWindowStateBizService(), nullptr);
  EXPECT_EQ(log.Count("OnUnInit] OnUnInit"), 1u);
}

}  // namespace
}  // namespace window_state_biz_service_test
}  // namespace kevda
