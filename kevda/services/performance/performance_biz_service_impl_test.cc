/*
 * Drives the service through a test runtime: calls go to it on the main looper, a Recorder stands
 * in for the crash-report function, and the test peer ticks by hand instead of waiting ten
 * seconds. Work that finishes later is awaited with WaitUntil before its result is checked. The
 * cases cover the package-type gate, the single installation, the warm-up ticks, the way of an
 * alarm and the move of notifications to the main looper. The screen-lock case adds a mock login
 * manager and judges the watchdog by the events it sends.
 */
#include "kevda/services/performance/performance_biz_service_impl.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kevda/services/performance/disk_monitor.h"
#include "kevda/services/performance/lag_metric_report.h"
#include "kevda/services/performance/memory_metric_monitor.h"
#include "kevda/services/performance/performance_fixture_for_test.h"
#include "kevda/services/performance/performance_peer_for_test.h"
#include "kevda/services/performance/web_process_list_info_maintenance.h"
#include "tests/peers/dbus/private_bus_for_test.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/scoped_env_for_test.h"
#include "util/system/system.h"

namespace kevda {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

struct Recorded {
  std::vector<std::string> calls;  // "message|name|thread"
};

class PerformanceServiceTest : public test::PerformanceTest {
 protected:
  // The cast relies on RegisterPerformanceServices having registered PerformanceBizServiceImpl for
  // this interface.
  PerformanceBizServiceImpl* Service() {
    return OnMainLooper([] {
      return static_cast<PerformanceBizServiceImpl*>(
          QueryPerformanceBizService());
    });
  }
  // The function keeps a bare pointer, so the Recorded must live as long as reports can arrive.
  // The leading text and the call stack are dropped; message, name and thread must not be null.
  PerformanceBizService::ReportCustomErrorFunc Recorder(Recorded* into) {
    return [into](const char*, const char* message, const char* name,
                  const char*, const char* thread) {
      into->calls.push_back(std::string(message) + "|" + name + "|" + thread);
    };
  }
};

TEST_F(PerformanceServiceTest, CustomErrorsPassOnlyForTheFourPackageTypes) {
  // The last entry differs from an accepted one only by its capital letter, which shows that the
  // match is exact.
  const struct {
    const char* type;
    bool passes;
  } cases[] = {{"publish_release", true},
               {"dev_release", true},
               {"pre_publish_release", true},
               {"pre_release", true},
               {"debug", false},
               {"", false},
               {"Publish_release", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each case needs a fresh runtime, because the service reads the package type once, in OnInit.
    // The type is therefore set before Service() is asked for.
    Runtime::ShutdownRuntime();
    test::StartRuntimeForTest(log_);
    ASSERT_TRUE(RunOnMainLooper([&] {
      Config::Instance()->SetStringConfig("dkey_package_type", c.type);
    }));
    PerformanceBizServiceImpl* service = Service();
    ASSERT_NE(service, nullptr);
    Recorded recorded;
    // False for every case, though for two reasons: the release types have no function installed
    // yet, and the others are stopped by the gate before that is looked at.
    EXPECT_FALSE(OnMainLooper([&] {
      return service->ReportCustomErrorToQuorvin("", "m", "n", "s", "t");
    }));
    ASSERT_TRUE(RunOnMainLooper(
        [&] { service->SetReportCustomErrorFunc(Recorder(&recorded)); }));
    EXPECT_EQ(OnMainLooper([&] {
                return service->ReportCustomErrorToQuorvin("", "m", "n", "s",
                                                           "t");
              }),
              c.passes);
    EXPECT_EQ(recorded.calls.size(), c.passes ? 1u : 0u);
  }
}

TEST_F(PerformanceServiceTest, ASecondFunctionIsRefusedAndOneTimerRuns) {
  PerformanceBizServiceImpl* service = Service();
  Recorded first;
  Recorded second;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service->SetReportCustomErrorFunc(Recorder(&first)); }));
  auto timer =
      OnMainLooper([&] { return PerformanceTestPeer::timer(*service); });
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service->SetReportCustomErrorFunc(Recorder(&second)); }));
  // The refused call returns before it reaches the timer code, so the first timer must still be in
  // place.
  EXPECT_EQ(OnMainLooper([&] { return PerformanceTestPeer::timer(*service); }),
            timer);
  EXPECT_TRUE(OnMainLooper(
      [&] { return PerformanceTestPeer::timer_running(*service); }));
  EXPECT_EQ(log_.Count("[PERFORMANCE] should be set only once"), 1u);
  // The first one started the lag report, the looper monitor and the count.
  EXPECT_TRUE(OnMainLooper([&] {
    return PerformanceTestPeer::timer_armed(*service->lag_metric_report());
  }));
  EXPECT_TRUE(OnMainLooper([&] {
    return PerformanceTestPeer::has_timer(*service->disk_monitor());
  }));
  EXPECT_EQ(log_.Count("looper monitor beign running."), 1u);
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service->ReportCustomErrorToQuorvin("", "m", "n", "s", "t"); }));
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_TRUE(second.calls.empty());
}

TEST_F(PerformanceServiceTest, TheFourthTickListsProcessesAndLaterOnesSample) {
  PerformanceBizServiceImpl* service = Service();
  Recorded recorded;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service->SetReportCustomErrorFunc(Recorder(&recorded)); }));
  // The number of process walks begun, read on the main looper.
  auto walks = [&] {
    return OnMainLooper(
        [&] { return service->web_process_maintainer()->walks(); });
  };
  ASSERT_TRUE(RunOnMainLooper([&] {
    PerformanceTestPeer::Tick(*service);
    PerformanceTestPeer::Tick(*service);                     // 20 s
    // The tick count is 2 here, so the list is refused and no walk begins, yet the web view count
    // reaches the memory monitor.
    service->NeedUpdateWebviewProcessList("main; chat", 2);  // 25 s
  }));
  EXPECT_EQ(walks(), 0u);
  EXPECT_EQ(
      OnMainLooper([&] { return service->memory_monitor()->webview_count(); }),
      2u);
  // Null names must leave the last ones standing.
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service->NeedUpdateWebviewProcessList(nullptr, 9); }));
  EXPECT_EQ(
      OnMainLooper([&] { return service->memory_monitor()->webview_name(); }),
      "main; chat");
  // The third tick only raises the count to 3; the fourth finds it there, starts the walk and sets
  // it to 4.
  ASSERT_TRUE(RunOnMainLooper([&] {
    PerformanceTestPeer::Tick(*service);
    PerformanceTestPeer::Tick(*service);  // 40 s: the first list
  }));
  EXPECT_EQ(walks(), 1u);
  // The first walk is over before the next request, so that request does not meet one still
  // running.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return OnMainLooper(
            [&] { return service->web_process_maintainer()->idle(); });
      },
      20000));
  // The count is now 4, so the same call that was refused earlier starts a second walk at once,
  // without a tick.
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service->NeedUpdateWebviewProcessList("main", 1); }));  // 45 s
  EXPECT_EQ(walks(), 2u);
  EXPECT_EQ(OnMainLooper([&] {
              return PerformanceTestPeer::timer_tick_count(*service);
            }),
            4u);
}

// Follows an alarm from the sampler through the memory monitor and ReportAlarm to the recorder,
// which sees the name OOM_nMB and the thread main.
TEST_F(PerformanceServiceTest, AMemoryAlarmReachesTheInstalledFunction) {
  PerformanceBizServiceImpl* service = Service();
  Recorded recorded;
  ASSERT_TRUE(RunOnMainLooper([&] {
    service->SetReportCustomErrorFunc(Recorder(&recorded));
    PerformanceTestPeer::SetSampler(*service->memory_monitor(),
                                    [](const std::vector<uint32_t>&, uint32_t) {
                                      PerfMemStatisticsMB sample;
                                      sample.main_mb = 2600;
                                      sample.app_total_mb = 2600;
                                      sample.memory_count = 1;
                                      return sample;
                                    });
    // These four ticks use up the warm-up: three count and the fourth lists the processes, so none
    // of them samples.
    for (int i = 0; i < 4; ++i)
      PerformanceTestPeer::Tick(*service);
  }));
  // Twelve samples fill one window, each awaited before the next tick. Their average of 2600 MB is
  // over the limit of 2560, so exactly one alarm is due; figures the sampler leaves unset appear
  // as 0 in its text.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(RunOnMainLooper([&] { PerformanceTestPeer::Tick(*service); }));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return OnMainLooper(
              [&] { return service->memory_monitor()->idle(); });
        },
        20000));
  }
  auto calls = OnMainLooper([&] { return recorded.calls; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0],
            "sysTM: 0, appTM: 2600, sysFM: 0, paused: 0, limit: 2560, WV: 0, "
            "main: 2600, manager: 0|OOM_nMB|main");
}

TEST_F(PerformanceServiceTest, LifeCycleNotificationsReachTheMainLooper) {
  PerformanceBizServiceImpl* service = Service();
  util::applifecycle::InitializeAppLifecycleManager();
  // The main looper is busy while the shell reports from a thread of its
  // own: nothing of the service may run before the main looper takes it.
  std::promise<void> release;
  // Shared, so that the posted task can hold its own copy of the future.
  std::shared_future<void> released = release.get_future().share();
  base::threading::LooperThread::MainLooper()->PostTask(
      FROM_HERE, [released] { released.wait(); });
  std::thread shell([] {
    util::applifecycle::ReportAppPause();
    util::applifecycle::ReportAppResume();
  });
  // The join returns only if reporting does not wait for the main looper, which is still held; a
  // service that waited for it would hang the test here.
  shell.join();
  EXPECT_EQ(log_.Count("[PERFORMANCE] app paused."), 0u);
  release.set_value();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return OnMainLooper(
            [&] { return service->pauses() == 1 && service->resumes() == 1; });
      },
      20000));
  EXPECT_EQ(log_.Count("[PERFORMANCE] app paused."), 1u);
  EXPECT_EQ(log_.Count("[PERFORMANCE] app resumed."), 1u);
}

constexpr char kLogin[] = "org.freedesktop.login1";

// A login manager mock on a private system bus, with this process's session.
class ScreenLockTest : public PerformanceServiceTest {
 protected:
  // The mock and its session are in place before the base class sets up, so whatever connects from
  // then on finds them.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(bus_.StartMock("logind", kLogin));
    // The session id c1 must agree with XDG_SESSION_ID below and with the object path used in
    // Send.
    Unref(bus_.Call(
        kLogin, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
        "AddSession",
        g_variant_new("(ssusb)", "c1", "seat0", 1000u, "user", TRUE)));
    PerformanceServiceTest::SetUp();
  }
  // g_variant_unref must not be given null, so a null reply is passed over here.
  static void Unref(GVariant* v) {
    if (v != nullptr)
      g_variant_unref(v);
  }
  void Send(const char* method) {
    Unref(bus_.Call(kLogin, "/org/freedesktop/login1/session/c1",
                    "org.freedesktop.login1.Session", method, nullptr));
  }
  // Holds the main looper past its limit; true when the watchdog told of
  // it (its begin and, once the hold is over, its end).
  bool HoldIsReported() {
    // Drops the events of earlier holds, which would otherwise count for this one.
    ClearEvents();
    EXPECT_TRUE(RunOnMainLooper(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }));
    auto phases = [](const char* phase) {
      size_t n = 0;
      for (auto& event : EventsOf("toolkit_performance_looper_overdue"))
        n += event.params["MV501"] == phase;
      return n;
    };
    // Both phases are needed for true. A false answer takes the full second of waiting, which
    // gives late events time to show up.
    bool begun = base::threading::test::WaitUntil(
        [&] { return phases("begin") > 0 && phases("end") > 0; }, 1000);
    return begun;
  }

  // Declared before system_bus_, whose initializer needs its address. Members are destroyed in
  // reverse order, so the environment is put back before the bus goes.
  tavelin::test::PrivateBusForTest bus_;
  util::ScopedEnvForTest system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()};
  util::ScopedEnvForTest session_{"XDG_SESSION_ID", "c1"};
};

TEST_F(ScreenLockTest, ALockSwitchesTheWatchdogOffAndTheUnlockOn) {
  PerformanceBizServiceImpl* service = Service();
  Recorded recorded;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { service->SetReportCustomErrorFunc(Recorder(&recorded)); }));
  // A D-Bus signal is not kept for later subscribers, so a Lock sent before the window listens
  // would be lost.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [] { return util::system::GetSystemMessageWindow()->IsListening(); },
      10000));
  // Shows that a hold is reported while the screen is unlocked; without this the false result
  // after the lock would prove nothing.
  EXPECT_TRUE(HoldIsReported());

  Send("Lock");
  // PauseOnMain raises the count and pauses the watchdog in one main-looper task, and the count is
  // read on that looper, so seeing 1 means that the watchdog is already paused.
  ASSERT_TRUE(WaitUntil(
      [&] { return OnMainLooper([&] { return service->pauses() == 1; }); },
      20000));
  EXPECT_EQ(log_.Count("window sys locked."), 1u);
  EXPECT_FALSE(HoldIsReported());

  Send("Unlock");
  ASSERT_TRUE(WaitUntil(
      [&] { return OnMainLooper([&] { return service->resumes() == 1; }); },
      20000));
  EXPECT_EQ(log_.Count("window sys unlocked."), 1u);
  // The same hold is reported again, so the unlock really resumed the watchdog and did not merely
  // raise the count.
  EXPECT_TRUE(HoldIsReported());
}

}  // namespace
}  // namespace kevda
