#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/data_collection/data_collection_biz_service_impl.h"
#include "kevda/services/data_collection/data_collection_peer_for_test.h"
#include "kevda/services/project/history_database_fixture_for_test.h"
#include "tests/peers/dbus/private_bus_for_test.h"
#include "util/scoped_env_for_test.h"
#include "util/system/system.h"

namespace kevda::test {
namespace {

using base::threading::test::WaitUntil;
using Params = std::unordered_map<std::string, std::string>;

constexpr uint64_t kPeriodMs = 3000;
constexpr uint64_t kFirstRunMs = 100;

std::mutex& ReportsMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Params>& Reports() {
  static std::vector<Params> reports;
  return reports;
}

class DataCollectionTest : public HistoryDatabaseRuntimeTest {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(ReportsMutex());
      Reports().clear();
    }
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code, Params&& params) {
          if (type != 0 || code != "AppOut")
            return;
          std::lock_guard lock(ReportsMutex());
          Reports().push_back(std::move(params));
        };
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
  }
  void TearDown() override {
    OnMain([] {
      if (DataCollectionBizService* service = QueryDataCollectionBizService())
        service->UnInitDataCollector();
    });
    StopRuntime();
    MutableRuntimeHooks().report_event = nullptr;
  }

  static DataCollectionBizServiceImpl* Service() {
    return dynamic_cast<DataCollectionBizServiceImpl*>(
        QueryDataCollectionBizService());
  }
  static void Init() {
    OnMain([] {
      ASSERT_NE(Service(), nullptr);
      AppDurationManagerTestPeer::SetPeriods(
          DataCollectionBizServiceTestPeer::manager(*Service()), kPeriodMs,
          kFirstRunMs);
      Service()->InitDataCollector();
    });
  }
  static void Focus(bool focus) {
    OnMain([focus] {
      WindowStateBizService* windows = QueryWindowStateBizService();
      ASSERT_NE(windows, nullptr);
      if (focus)
        windows->WindowGainFocus("main");
      else
        windows->WindowLoseFocus("main");
    });
  }
  static std::vector<Params> Taken() {
    std::lock_guard lock(ReportsMutex());
    return Reports();
  }
  static bool WaitReports(size_t n, int timeout_ms = 20000) {
    return WaitUntil([n] { return Taken().size() >= n; }, timeout_ms);
  }
  static void Login(const std::string& user) {
    OnMain([&] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = user;
      info["token"] = "t-" + user;
      PlatformLoginSucceeded(info);
    });
  }
  static void Logout() {
    OnMain([] { PlatformLogout(); });
  }
  // Before Init: the loopers' timers fall due by a manual clock for the
  // rest of the case, and the collector reads a period's length from it
  // too, so that the case moves the user's time on instead of sleeping.
  void UseManualClock() {
    clock_.emplace();
    OnMain([clock = &*clock_] {
      ASSERT_NE(Service(), nullptr);
      AppDurationManagerTestPeer::SetClock(
          DataCollectionBizServiceTestPeer::manager(*Service()), [clock] {
            return static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    clock->Now().time_since_epoch())
                    .count());
          });
    });
  }
  void Pass(uint64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }

  // Outlives the runtime, which TearDown stops.
  std::optional<base::threading::test::ManualClock> clock_;
};

TEST_F(DataCollectionTest, WorkingPeriodsAreReportedInChunksAndAtTheirEnd) {
  UseManualClock();
  // Signed in and focused before the collector starts: counted at once.
  Focus(true);
  Init();
  // The first run opens the period, a period later its first chunk goes.
  Pass(kFirstRunMs + kPeriodMs);
  ASSERT_TRUE(WaitReports(1));
  Pass(1500);
  Focus(false);
  ASSERT_TRUE(WaitReports(2));
  std::vector<Params> reports = Taken();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["MV58"], std::to_string(kPeriodMs));
  EXPECT_EQ(reports[0]["MV59"], "0");
  EXPECT_EQ(reports[0]["MV70"], "1");
  EXPECT_EQ(reports[0]["MV71"], "timekeeping");
  EXPECT_EQ(reports[0]["MV60"].rfind("u1_", 0), 0u) << reports[0]["MV60"];
  EXPECT_EQ(reports[1]["MV71"], "end");
  EXPECT_EQ(reports[1]["MV70"], "2");
  EXPECT_EQ(reports[1]["MV60"], reports[0]["MV60"]);
  EXPECT_EQ(reports[1]["MV58"], "1500");

  // A period of half a second reports nothing.
  Focus(true);
  Pass(kFirstRunMs + 500);
  Focus(false);
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Count("] is less than 1000 ms, ignore.") == 1; },
      5000));
  EXPECT_EQ(Taken().size(), 2u);

  // A new period: a new id, counted from 1 again.
  Focus(true);
  Pass(kFirstRunMs + kPeriodMs);
  ASSERT_TRUE(WaitReports(3));
  reports = Taken();
  EXPECT_NE(reports[2]["MV60"], reports[0]["MV60"]);
  EXPECT_EQ(reports[2]["MV70"], "1");
  // The user id is not written in the clear.
  EXPECT_EQ(log_.Count("set uid -> u1"), 0u);
  EXPECT_GE(log_.Count("set uid -> ***"), 1u);
}

TEST_F(DataCollectionTest, NothingIsCountedWithoutAnAccount) {
  Logout();
  Focus(true);
  Init();
  // Past the first run's delay at once: whatever the loopers had due by then
  // has run.
  {
    base::threading::test::ManualClock clock;
    clock.Advance(std::chrono::milliseconds(kFirstRunMs + 500));
  }
  EXPECT_EQ(log_.Count("AppDurationManager start"), 0u);
  Login("u3");
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Count("AppDurationManager start") == 1; }, 5000));
}

constexpr char kLogin[] = "org.freedesktop.login1";

// A login manager mock on a private system bus, with this process's session.
class DataCollectionLockTest : public DataCollectionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    ASSERT_TRUE(bus_.StartMock("logind", kLogin));
    Unref(bus_.Call(
        kLogin, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
        "AddSession",
        g_variant_new("(ssusb)", "c1", "seat0", 1000u, "user", TRUE)));
    DataCollectionTest::SetUp();
  }
  static void Unref(GVariant* v) {
    if (v != nullptr)
      g_variant_unref(v);
  }
  void Send(const char* method) {
    Unref(bus_.Call(kLogin, "/org/freedesktop/login1/session/c1",
                    "org.freedesktop.login1.Session", method, nullptr));
  }

  tavelin::test::PrivateBusForTest bus_;
  util::ScopedEnvForTest system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()};
  util::ScopedEnvForTest session_{"XDG_SESSION_ID", "c1"};
};

TEST_F(DataCollectionLockTest, ALockEndsThePeriodAndAnUnlockStartsOne) {
  UseManualClock();
  Focus(true);
  Init();
  ASSERT_TRUE(WaitUntil(
      [] { return util::system::GetSystemMessageWindow()->IsListening(); },
      10000));
  Pass(kFirstRunMs + 1300);
  Send("Lock");
  ASSERT_TRUE(WaitReports(1));
  std::vector<Params> reports = Taken();
  EXPECT_EQ(reports[0]["MV71"], "end");
  EXPECT_EQ(reports[0]["MV70"], "1");
  EXPECT_EQ(reports[0]["MV58"], "1300");
  EXPECT_GE(log_.Count("window sys locked."), 1u);
  Send("Unlock");
  ASSERT_TRUE(WaitUntil(
      [&] { return log_.Count("AppDurationManager start") == 2; }, 10000));
  EXPECT_GE(log_.Count("window sys unlocked."), 1u);
}

}  // namespace
}  // namespace kevda::test
