#include "kevda/services/analytics/event_reporter/desktop_platform_monitor_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "base/singleton.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/analytics/analytics_biz_service_impl.h"
#include "kevda/services/analytics/event_reporter/analytics_device_identity.h"
#include "kevda/services/analytics/event_reporter/analytics_peer_for_test.h"
#include "kevda/services/analytics/event_reporter/event_reporter.h"
#include "kevda/services/analytics/event_reporter/file_looper_for_test.h"
#include "kevda/services/common/common_config.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/analytics/collector_peer_for_test.h"
#include "util/scoped_env_for_test.h"
#include "vinsora_sdk/client/vinsora_client.h"
#include "vinsora_sdk/client/vinsora_client_for_test.h"
#include "vinsora_sdk/storage/queue_sql_for_test.h"
#include "vinsora_sdk/storage/request_storage.h"
#include "vinsora_sdk/storage/request_storage_for_test.h"
#include "vinsora_sdk/transport/transport_mgr.h"
#include "vinsora_sdk/transport/transport_mgr_for_test.h"

namespace kevda::event_reporter {
namespace {

using std::chrono::milliseconds;
using vinsora::VinsoraClient;

constexpr char kFirstKey[] = "FIRSTKEY00000001";
constexpr char kSecondKey[] = "SECONDKEY0000002";

bool WaitFor(const std::function<bool()>& done, milliseconds bound) {
  return base::threading::test::WaitUntil(done, bound.count());
}

bool IsUpperGuid(const std::string& text) {
  if (text.size() != 36)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

// The collector records an event's parameters as [key, value] pairs.
std::string ParamOf(const base::json::JsonValue& event, const char* key) {
  const auto& params = event["params"];
  for (size_t i = 0; i < params.Size(); ++i) {
    if (params[i][0].AsString() == key)
      return params[i][1].AsString();
  }
  return "<absent>";
}

// A runtime whose analytics client speaks to the collector peer under the
// two test keys.
class AnalyticsSinkTest : public ::testing::Test {
 protected:
  AnalyticsSinkTest()
      : runtime_dir_("XDG_RUNTIME_DIR", log_.temp().Path("runtime")) {
    // The configuration outlives a runtime: a data folder or key another
    // test set would start the client where these tests expect none.
    base::DestroyScopeSingletons();
    // These tests report through the process's reporter. A fixture that
    // recorded reports may have held the slot when the hooks were first
    // registered, or emptied it at its end; bind the reporter for this case.
    RegisterBuiltinServices();
    saved_report_event_ =
        std::exchange(MutableRuntimeHooks().report_event, nullptr);
    RegisterEventReporterHooks();
    std::filesystem::create_directories(log_.temp().Path("runtime"));
    peer_ = std::make_unique<vinsora::test::CollectorPeer>(
        log_.temp().Path("logs"));
    utils::NetSettings settings = utils::GetNetSettings();
    settings.analytics.host = "127.0.0.1";
    settings.analytics.port = peer_->port();
    settings.analytics.public_key = vinsora::test::CollectorPeer::PublicKey();
    utils::SetNetSettingsForTest(settings);
    DesktopPlatformMonitorTestPeer::SetBuildQualityAppKey(kSecondKey);
    vinsora::ReleaseInstanceLocksForTest();
  }
  ~AnalyticsSinkTest() override {
    sink_.reset();
    VinsoraClient::UninitSDK();
    vinsora::VinsoraClientTestPeer::Reset();
    vinsora::TransportMgrTestPeer::SetClock({});
    vinsora::ReleaseInstanceLocksForTest();
    DesktopPlatformMonitorTestPeer::SetBuildQualityAppKey("");
    utils::SetNetSettingsForTest(utils::ReadNetSettings());
    Runtime::ShutdownRuntime();
    base::DestroyScopeSingletons();
    MutableRuntimeHooks().report_event = saved_report_event_;
  }

  void StartRuntime() {
    test::StartRuntimeForTest(log_);
    Config::Instance()->SetStringConfig("dkey_root_data_dir",
                                        log_.temp().Path("root") + "/");
    Config::Instance()->SetStringConfig("dkey_data_report_app_key", kFirstKey);
  }
  void MakeSink() { sink_ = std::make_unique<DesktopPlatformMonitorImpl>(); }
  std::string DataDir() const {
    return Config::Instance()->GetCacheDir() + "VinsoraData";
  }
  std::string Sql(const std::string& sql) const {
    return vinsora::test::QueueSql(
        DataDir() + "/dt_" + std::string(kFirstKey) + "_10.db", sql);
  }

  test::LogCaptureForTest log_;
  util::ScopedEnvForTest runtime_dir_;
  std::unique_ptr<vinsora::test::CollectorPeer> peer_;
  std::unique_ptr<DesktopPlatformMonitorImpl> sink_;
  decltype(RuntimeHooks::report_event) saved_report_event_ = nullptr;
};

TEST_F(AnalyticsSinkTest, KindsTravelUnderTheirKeysAndVomrexNowhere) {
  StartRuntime();
  peer_->SetMode("reject");
  // No later loads: the rows rest where three failures leave them.
  vinsora::TransportMgrTestPeer::SetClock(
      [] { return std::chrono::steady_clock::time_point{}; });
  MakeSink();
  EXPECT_TRUE(std::filesystem::is_directory(DataDir()));
  test::OnFileLooper([&] {
    sink_->ReportBusinessEvent("ev_sink", {{"MV1", "a"}});
    sink_->ReportQualityEvent("ev_sink", {{"MV1", "a"}});
    sink_->ReportVomrexEvent("ev_sink_av", {{"MV1", "a"}});
  });
  ASSERT_TRUE(WaitFor(
      [&] {
        return Sql("SELECT count(*) FROM vinsora_events WHERE running = 0 "
                   "AND report_count = 3;") == "2";
      },
      milliseconds(20000)));
  EXPECT_EQ(Sql("SELECT event_code || ':' || app_key || ':' || priority FROM "
                "vinsora_events ORDER BY id;"),
            std::string("ev_sink::0\nev_sink:") + kSecondKey + ":0");
  std::multiset<std::string> keys;
  for (const auto& frame : peer_->Frames()) {
    keys.insert(frame["appKey"].AsString());
    EXPECT_EQ(frame["events"][0]["eventCode"].AsString(), "ev_sink");
  }
  EXPECT_EQ(keys.count(kFirstKey), 3u);
  EXPECT_EQ(keys.count(kSecondKey), 3u);
  EXPECT_EQ(keys.size(), 6u);
}

// A build that names no keys sends under the product's own.
TEST_F(AnalyticsSinkTest, WithoutBuildKeysTheProductsKeysApply) {
  StartRuntime();
  Config::Instance()->SetStringConfig("dkey_data_report_app_key", "");
  DesktopPlatformMonitorTestPeer::SetBuildQualityAppKey("");
  EXPECT_EQ(DesktopPlatformMonitorImpl::QualityAppKey(), "0RGY72NQTB4KVE8S");
  MakeSink();
  ASSERT_NE(vinsora::TransportMgr::Instance(), nullptr);
  EXPECT_EQ(VinsoraClient::config().app_key, "0KTR59XFPE2MJ4WS");
  test::OnFileLooper([&] {
    sink_->ReportBusinessEvent("ev_product", {{"MV1", "a"}});
    sink_->ReportQualityEvent("ev_product", {{"MV1", "a"}});
  });
  ASSERT_TRUE(WaitFor([&] { return peer_->Frames().size() >= 2; },
                      milliseconds(20000)));
  std::multiset<std::string> keys;
  for (const auto& frame : peer_->Frames())
    keys.insert(frame["appKey"].AsString());
  EXPECT_EQ(keys.count("0KTR59XFPE2MJ4WS"), 1u);
  EXPECT_EQ(keys.count("0RGY72NQTB4KVE8S"), 1u);
}

TEST_F(AnalyticsSinkTest, WithoutADataRootNoClientStartsAndNoFolderIsMade) {
  test::StartRuntimeForTest(log_);
  Config::Instance()->SetStringConfig("dkey_data_report_app_key", kFirstKey);
  constexpr char kLine[] = "analytics client not started: no data folder";
  const size_t lines = log_.Count(kLine);  // the runtime's own reporter
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(log_.temp().Path("runtime"));
  MakeSink();
  const bool made = std::filesystem::exists("VinsoraData");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(made);
  EXPECT_EQ(vinsora::TransportMgr::Instance(), nullptr);
  EXPECT_EQ(log_.Count(kLine), lines + 1);
}

TEST_F(AnalyticsSinkTest, SecondLorvid36ReplacesOnlyTheDeviceIdentity) {
  StartRuntime();
  MakeSink();
  VinsoraClient::Params common;
  test::OnFileLooper([&] {
    VinsoraClient::set_common_params({{"MV9", "kept"}});
    sink_->SetLorvid36("11111111-1111-1111-1111-111111111111");
    sink_->SetLorvid36("22222222-2222-2222-2222-222222222222");
    common = VinsoraClient::common_params();
  });
  EXPECT_EQ(common.at("A3"), "22222222-2222-2222-2222-222222222222");
  EXPECT_EQ(common.at("MV9"), "kept");
  EXPECT_EQ(common.count("A162"), 1u);
}

TEST_F(AnalyticsSinkTest, PreparedParametersCarryTheClientsOwnKeys) {
  StartRuntime();
  MakeSink();  // installs the identity sources and starts the library
  test::OnFileLooper([&] {
    const VinsoraClient::Params bare =
        vinsora::VinsoraClientTestPeer::Prepare({}, 5);
    EXPECT_EQ(bare.at("A3"), "");
    EXPECT_EQ(bare.at("A153"), "");

    VinsoraClient::set_common_params({{"MV2", "common"}});
    const std::string& device_id = VinsoraClient::VinsoraDeviceId();
    EXPECT_EQ(device_id.size(), 32u);
    EXPECT_EQ(device_id.find_first_not_of("0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(&VinsoraClient::VinsoraDeviceId(), &device_id);
    EXPECT_EQ(VinsoraClient::VinsoraDeviceId(), device_id);

    const VinsoraClient::Params given{{"platform", "mac"}, {"A34", "1"},
                                      {"A99", "N"},        {"MV1", "a"},
                                      {"MV2", "given"},    {"A153", "x"}};
    VinsoraClient::Params first;
    // The identity library may need a few asks before it gives its record.
    for (int i = 0; i < 20 && first["A162"].empty(); ++i)
      first = vinsora::VinsoraClientTestPeer::Prepare(given, 1234);
    const VinsoraClient::Params second =
        vinsora::VinsoraClientTestPeer::Prepare(given, 1234);
    const std::pair<const char*, std::string> expected[] = {
        {"platform", "win"}, {"A34", "1234"},   {"A99", "Y"},
        {"MV1", "a"},        {"MV2", "common"}, {"A3", device_id},
        {"A153", device_id}};
    for (const auto& [key, value] : expected)
      EXPECT_EQ(first.at(key), value) << key;
    EXPECT_TRUE(IsUpperGuid(first.at("A100"))) << first.at("A100");
    EXPECT_NE(first.at("A100"), second.at("A100"));
    EXPECT_FALSE(first.at("A162").empty());
    EXPECT_EQ(first.at("A162"), LorvidSdk::Instance().IdentityText());
  });
}

TEST_F(AnalyticsSinkTest, TavelinInitReachesTheCollectorAndLeavesNoRow) {
  // The runtime's own reporter starts the client at the runtime's start, so
  // the data folder and the key are there first.
  Config::Instance()->SetStringConfig("dkey_root_data_dir",
                                      log_.temp().Path("root") + "/");
  Config::Instance()->SetStringConfig("dkey_data_report_app_key", kFirstKey);
  test::StartRuntimeForTest(log_);
  ASSERT_NE(vinsora::TransportMgr::Instance(), nullptr)
      << "the runtime's reporter did not start the client";
  // The device-identity service's identity, as the analytics start asks it.
  const auto saved = MutableRuntimeHooks().current_lorvid36;
  MutableRuntimeHooks().current_lorvid36 = [] {
    return std::string("33333333-3333-3333-3333-333333333333");
  };
  AnalyticsBizServiceImpl service;
  service.InitAnalyticsService();
  MutableRuntimeHooks().current_lorvid36 = saved;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& frame : peer_->Frames()) {
          if (frame["events"][0]["eventCode"].AsString() == "tavelin_init")
            return true;
        }
        return false;
      },
      milliseconds(10000)));
  for (const auto& frame : peer_->Frames()) {
    const auto& event = frame["events"][0];
    if (event["eventCode"].AsString() != "tavelin_init")
      continue;
    EXPECT_EQ(ParamOf(event, "A3"), "33333333-3333-3333-3333-333333333333");
    EXPECT_NE(ParamOf(event, "A162"), "");
    EXPECT_NE(ParamOf(event, "A162"), "<absent>");
    // A quality event: the second key.
    EXPECT_EQ(frame["appKey"].AsString(), kSecondKey);
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return Sql("SELECT count(*) FROM vinsora_events WHERE event_code = "
                   "'tavelin_init';") == "0";
      },
      milliseconds(5000)));
  service.UnInitAnalyticsService();
}

}  // namespace
}  // namespace kevda::event_reporter
