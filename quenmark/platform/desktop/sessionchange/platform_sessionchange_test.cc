/*
 * Runs the session monitor against a mock login manager on a private bus and records which
 * read-aloud sessions it stops. A test installs a fake model through the lookup, starts the
 * monitor, waits for its looper to go idle, emits signals, then compares the recorded stops and
 * the log. Signals and reactions are asynchronous, so a test waits until the expected count
 * appears, and drains the looper before checking that nothing more came. The lookup, the
 * process-wide monitor and the environment variables outlive a single case, so the cases that
 * change them put them back.
 */
#include "quenmark/platform/desktop/sessionchange/platform_sessionchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/platform/desktop/sessionchange/platform_sessionchange_for_test.h"
#include "tests/peers/dbus/private_bus_for_test.h"
#include "util/applifecycle/app_lifecycle.h"

namespace {

using base::threading::LooperThread;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::WaitUntil;

// Stands in for the read-aloud model.
class FakeReadAloud : public ReadAloudControl {
 public:
  explicit FakeReadAloud(std::string session) : session_(std::move(session)) {}

  std::string GetCurrentSessionId() override { return session_; }
  bool InvokeStopPlay(base::variant::Variant* args,
                      base::variant::Variant*) override {
    // With a monitor this runs on the looper thread while the test thread polls Stops(), so both
    // sides take the lock. session_ needs none: it does not change after construction.
    std::lock_guard<std::mutex> lock(mutex_);
    // The marker keeps a call without the entry apart from one with an empty id.
    stopped_.push_back(args->Has("session_id") ? args->GetString("session_id")
                                               : "<missing>");
    return true;
  }
  std::vector<std::string> Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }
  size_t Stops() { return Stopped().size(); }

 private:
  std::string session_;
  std::mutex mutex_;
  std::vector<std::string> stopped_;
};

// Declare it after the model: it is then destroyed first, and the lookup is gone before the model
// it points to.
class ReadAloudLookupScope {
 public:
  explicit ReadAloudLookupScope(ReadAloudControl* model) {
    // A null model gives an installed lookup that returns null, which is not the same as having no
    // lookup.
    SetReadAloudLookup([model] { return model; });
  }
  ~ReadAloudLookupScope() { SetReadAloudLookup(nullptr); }
};

TEST(InvokeStopPlayTest, StopsOnlyAnActiveSessionOfAnExistingModel) {
  struct Case {
    const char* what;
    bool model_exists;
    std::string session;
    std::vector<std::string> stopped;
    std::string log_line;
  };
  const Case cases[] = {
      {"no model", false, "", {}, "TTSBizModel not available"},
      {"no active session", true, "", {}, "No active TTS session to stop"},
      {"active session",
       true,
       "tts-7",
       {"tts-7"},
       "Pausing TTS session: tts-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kevda::test::LogCaptureForTest log;
    FakeReadAloud model(c.session);
    ReadAloudLookupScope scope(c.model_exists ? &model : nullptr);
    InvokeStopPlay();
    EXPECT_EQ(model.Stopped(), c.stopped);
    // The first two cases both stop nothing; only the log line shows which branch was taken.
    EXPECT_EQ(log.Count(c.log_line), 1u);
  }
}

constexpr char kLogin[] = "org.freedesktop.login1";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

// A login manager mock on a private bus, with one session "c1", and a looper
// standing in for the main looper.
class SessionChangeMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(bus_.StartMock("logind", kLogin));
    // The mock has to know "c1" before a monitor starts; Lock() and Unlock() call methods on this
    // session's object path.
    Unref(bus_.Call(
        kLogin, "/org/freedesktop/login1", kMockInterface, "AddSession",
        g_variant_new("(ssusb)", "c1", "seat0", 1000u, "user", TRUE)));
    looper_ = LooperThread::Create("session-test");
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and the looper does not exist then.
    if (looper_)
      looper_->Quit();
  }

  // Releases the reply of a bus call. g_variant_unref does not accept null, so a call without a
  // reply is let through here.
  static void Unref(GVariant* v) {
    if (v != nullptr)
      g_variant_unref(v);
  }

  SessionChangeMonitor::Options Options(const std::string& session = "c1") {
    SessionChangeMonitor::Options o;
    o.bus_address = bus_.address();
    o.session_id = session;
    o.looper = looper_;
    return o;
  }

  void Lock() {
    Unref(bus_.Call(kLogin, "/org/freedesktop/login1/session/c1",
                    "org.freedesktop.login1.Session", "Lock", nullptr));
  }
  void Unlock() {
    Unref(bus_.Call(kLogin, "/org/freedesktop/login1/session/c1",
                    "org.freedesktop.login1.Session", "Unlock", nullptr));
  }
  void PrepareForSleep(bool before) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    // EmitSignal takes the signal's arguments as an array of variants, so the boolean is boxed;
    // the "b" below gives the signal's real signature. g_variant_new consumes the builder, which
    // therefore needs no clearing.
    g_variant_builder_add(&args, "v", g_variant_new_boolean(before));
    Unref(bus_.Call(kLogin, "/org/freedesktop/login1", kMockInterface,
                    "EmitSignal",
                    g_variant_new("(sssav)", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", "b", &args)));
  }

  tavelin::test::PrivateBusForTest bus_;
  std::shared_ptr<base::threading::Looper> looper_;
};

TEST_F(SessionChangeMonitorTest,
       LockAndSleepStopReadingAloudUnlockAndResumeDoNot) {
  kevda::test::LogCaptureForTest log;
  FakeReadAloud model("s1");
  ReadAloudLookupScope scope(&model);
  SessionChangeMonitor monitor(Options());
  monitor.Startup();
  // The bus does not keep signals for late subscribers: a Lock sent before the posted set-up has
  // run would be lost.
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(log.Count("success"), 1u);

  Lock();
  ASSERT_TRUE(WaitUntil([&] { return model.Stops() == 1; }));
  EXPECT_EQ(log.Count("WTS_SESSION_LOCK"), 1u);

  // Unlock and resume come first; the later sleep shows they were seen and
  // ignored.
  Unlock();
  PrepareForSleep(false);
  PrepareForSleep(true);
  ASSERT_TRUE(WaitUntil([&] { return model.Stops() == 2; }));
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  // Checked after draining, so an extra stop caused by Unlock or the resume would show up as a
  // third entry.
  EXPECT_EQ(model.Stopped(), (std::vector<std::string>{"s1", "s1"}));

  // A second start makes no second registration.
  monitor.Startup();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  PrepareForSleep(true);
  ASSERT_TRUE(WaitUntil([&] { return model.Stops() == 3; }));
  Lock();
  ASSERT_TRUE(WaitUntil([&] { return model.Stops() == 4; }));
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  // Two stops before the second start plus one for each signal since makes 4; a doubled
  // registration would have led to 6.
  EXPECT_EQ(model.Stops(), 4u);
  EXPECT_EQ(log.Count("success"), 1u);

  // After the clean-up nothing reaches the model, and a new start stays off.
  monitor.Shutdown();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  // The monitor can be started once in its life, and the clean-up does not give that start back.
  monitor.Startup();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  Lock();
  PrepareForSleep(true);
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(model.Stops(), 4u);
}

// Heard on the monitor's looper, read by the test.
class LifecycleRecorder : public util::applifecycle::IAppLifecycleListener {
 public:
  void OnResume(uint64_t) override { Add("resume"); }
  void OnPause() override { Add("pause"); }
  void OnSuspend() override { Add("suspend"); }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(const char* event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(SessionChangeMonitorTest, SleepAndWakeReachTheLifecycleListeners) {
  using Events = std::vector<std::string>;
  util::applifecycle::InitializeAppLifecycleManager();
  // Reported before the recorder is added, so the recorded events begin with the suspension, and
  // the wake has a foreground state to return to.
  util::applifecycle::ReportAppResume();
  LifecycleRecorder recorder;
  ASSERT_TRUE(util::applifecycle::AddAppLifecycleListener(&recorder));
  SessionChangeMonitor monitor(Options());
  monitor.Startup();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));

  PrepareForSleep(true);
  // Waiting here lets the suspended state be seen before the wake replaces it.
  ASSERT_TRUE(WaitUntil([&] { return recorder.Events().size() == 1; }));
  EXPECT_EQ(util::applifecycle::GetCurrentAppLifecycleState(),
            util::applifecycle::kAppLifecycleSuspended);
  PrepareForSleep(false);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Events().size() == 2; }));
  EXPECT_EQ(recorder.Events(), (Events{"suspend", "resume"}));
  EXPECT_EQ(util::applifecycle::GetCurrentAppLifecycleState(),
            util::applifecycle::kAppLifecycleForeground);

  // Locks are no suspension; after the clean-up a sleep is not heard.
  Lock();
  monitor.Shutdown();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  PrepareForSleep(true);
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  // The recorder lives on this stack frame, so it has to be removed before the test returns.
  util::applifecycle::RemoveAppLifecycleListener(&recorder);
  EXPECT_EQ(recorder.Events(), (Events{"suspend", "resume"}));
}

TEST_F(SessionChangeMonitorTest, WithoutASessionSleepStillStopsReadingAloud) {
  kevda::test::LogCaptureForTest log;
  FakeReadAloud model("s2");
  ReadAloudLookupScope scope(&model);
  // The mock knows no session of this process.
  ::setenv("XDG_SESSION_ID", "", 1);
  // With no id in the options and an empty variable, the monitor falls back to looking up the
  // session of this process. The variable stays set until the set-up has run.
  SessionChangeMonitor monitor(Options(""));
  monitor.Startup();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  ::unsetenv("XDG_SESSION_ID");
  EXPECT_EQ(log.Count("no login session, locks go unnoticed"), 1u);

  PrepareForSleep(true);
  ASSERT_TRUE(WaitUntil([&] { return model.Stops() == 1; }));
  monitor.Shutdown();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
}

TEST_F(SessionChangeMonitorTest, ShutdownWithoutStartupDoesNothing) {
  kevda::test::LogCaptureForTest log;
  SessionChangeMonitor monitor(Options());
  monitor.Shutdown();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  // Not even a log line is expected, since there was no set-up to undo.
  EXPECT_EQ(log.Count("session monitor"), 0u);
}

TEST(SessionChangeMonitorNoBusTest, WithoutABusItLogsOnceAndStaysInert) {
  kevda::test::LogCaptureForTest log;
  util::file::TempDirForTest dir;
  auto looper = LooperThread::Create("session-test");
  FakeReadAloud model("s3");
  ReadAloudLookupScope scope(&model);
  {
    SessionChangeMonitor::Options o;
    // The temporary folder is new and holds no such socket, so connecting fails.
    o.bus_address = "unix:path=" + dir.Path("no-bus");
    o.looper = looper;
    SessionChangeMonitor monitor(o);
    monitor.Startup();
    monitor.Startup();
    ASSERT_TRUE(RunLooperUntilIdle(looper));
    monitor.Shutdown();
    ASSERT_TRUE(RunLooperUntilIdle(looper));
  }
  // The monitor was destroyed while its looper still runs, so its destructor may have posted work;
  // this lets that finish before the checks.
  ASSERT_TRUE(RunLooperUntilIdle(looper));
  // One line for two starts: a failed set-up is not tried again.
  EXPECT_EQ(log.Count("system bus unavailable"), 1u);
  EXPECT_EQ(model.Stops(), 0u);
  looper->Quit();
}

}  // namespace

namespace {

// The process-wide monitor, with the system bus of this process pointed at
// the private bus.
TEST_F(SessionChangeMonitorTest, ProcessMonitorStartsOnceOnTheMainLooper) {
  kevda::test::LogCaptureForTest log;
  FakeReadAloud model("s9");
  ReadAloudLookupScope scope(&model);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
  ::setenv("XDG_SESSION_ID", "c1", 1);
  // A start by an earlier case would make this one's do nothing.
  ResetSessionChangeForTest();
  LooperThread::InitializeLoopers("quenmark",
                                  {true, false, false, false, false, false, 1});
  auto main = LooperThread::MainLooper();

  // A clean-up before the first start must not use that start up; the single "success" below
  // depends on it.
  KEVDASessionChangeShutdown();
  ASSERT_TRUE(RunLooperUntilIdle(main));
  KEVDASessionChangeStartup();
  KEVDASessionChangeStartup();
  ASSERT_TRUE(RunLooperUntilIdle(main));
  EXPECT_EQ(log.Count("success"), 1u);

  Lock();
  ASSERT_TRUE(WaitUntil([&] { return model.Stops() == 1; }));
  KEVDASessionChangeShutdown();
  // The clean-up is only posted, so it has to run before the main looper is taken down.
  ASSERT_TRUE(RunLooperUntilIdle(main));
  LooperThread::UnInitializeLoopers();
  // Leaves a monitor that has not started, so a later case can start it again.
  ResetSessionChangeForTest();
  ::unsetenv("XDG_SESSION_ID");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(model.Stopped(), std::vector<std::string>{"s9"});
}

}  // namespace
