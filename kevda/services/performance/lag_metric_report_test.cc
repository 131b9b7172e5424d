/*
 * Runs the service against a local HTTP peer and checks the requests it receives, the JSON they
 * carry and the log. The fixture changes the network settings before it creates the service,
 * because the URL is worked out once in StartLagMetricReport. Calls to the service go through
 * OnMain or FromMain, since it belongs to the main looper. Most tests trigger the tick by hand
 * through PerformanceTestPeer; the test of the period lets a manual clock reach it.
 */
#include "kevda/services/performance/lag_metric_report.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/threading/looper_test_util.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/performance/performance_peer_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;

// The main looper on a thread of its own, as in production: the report and
// the configuration it reads are made, driven and read there.
class LagMetricReportTest : public test::ApiClientTest {
 protected:
  LagMetricReportTest() : ApiClientTest() {}

  void SetUp() override {
    test::ApiClientTest::SetUp();
    utils::NetSettings settings = utils::GetNetSettings();
    // Copied before the changes: TearDown puts it back, and the last test uses it as settings
    // without a host.
    saved_ = settings;
    settings.lag_report.host = "a.test:" + std::to_string(peer_.port());
    settings.lag_report.bundle_id_dev = "app.tavelin.dev";
    settings.lag_report.bundle_id = "app.tavelin";
    utils::SetNetSettingsForTest(settings);
    // Both product ids get an answer of 200, so a test can switch the kind of build without a new
    // script.
    peer_.Script(R"({"/v1/3d91e2f04a/upload-json": {"status": 200,
                     "body": {}},
                     "/v1/7e3c9d52b8/upload-json": {"status": 200,
                     "body": {}}})");
    OnMain([&] {
      Config::Instance()->SetStringConfig("dkey_app_full_version", "2.3.0");
      // In memory this is feature\x/y, with one separator of each kind, so the version check
      // covers both replacements.
      Config::Instance()->SetStringConfig("dkey_vorn_branch", "feature\\x/y");
      report_ = std::make_shared<LagMetricReport>();
      report_->StartLagMetricReport();
    });
  }
  void TearDown() override {
    // Destroyed on its own looper, and before the settings and the peer it was started with are
    // taken down.
    OnMain([&] { report_.reset(); });
    utils::SetNetSettingsForTest(saved_);
    test::ApiClientTest::TearDown();
  }

  // Ticks once and returns the body the peer received (null when none).
  JsonValue TickAndReceive() {
    // Counting first makes the wait end only for a request caused by this tick. If none comes, the
    // null value returned fails the caller's IsObject check.
    const size_t before = peer_.Requests().size();
    OnMain([&] { PerformanceTestPeer::Tick(*report_); });
    if (!RunUntil([&] { return peer_.Requests().size() > before; }))
      return JsonValue();
    JsonValue body;
    const std::string text = peer_.Requests().back()["body"].AsString();
    body.ParseFromJson(text.data(), text.size());
    return body;
  }
  int64_t Hitches(const JsonValue& body) {
    return body["Body"]["metrics"][0]["hitches_duration"].AsInteger();
  }
  int64_t LagTotal() {
    return FromMain([&] { return report_->lag_total(); });
  }
  void Update(const std::string& key, const std::string& value) {
    OnMain([&] { report_->UpdateLagInfo(key, value); });
  }

  utils::NetSettings saved_;
  std::shared_ptr<LagMetricReport> report_;
};

TEST_F(LagMetricReportTest, AReportWithoutSamplesCountsTheWholePeriod) {
  // Shows that starting the service also started the timer; the tick below is made by hand and
  // would work without one.
  EXPECT_TRUE(
      FromMain([&] { return PerformanceTestPeer::timer_armed(*report_); }));
  EXPECT_EQ(LagMetricReport::kReportIntervalMs, 1800000u);
  JsonValue body = TickAndReceive();
  ASSERT_TRUE(body.IsObject());
  auto request = peer_.Requests().back();
  EXPECT_EQ(request["method"].AsString(), "POST");
  EXPECT_EQ(request["path"].AsString(), "/v1/3d91e2f04a/upload-json");
  EXPECT_EQ(body["product_id"].AsString(), "3d91e2f04a");
  EXPECT_EQ(body["bundle_id"].AsString(), "app.tavelin");
  EXPECT_EQ(body["app_version"].AsString(), "2.3.0(feature_x_y)");
  const JsonValue& metric = body["Body"]["metrics"][0];
  EXPECT_EQ(metric["hitches_duration"].AsInteger(), 0);
  // No lag was added, so the unblocked time is the full default period: 1800000 - 0.
  EXPECT_EQ(metric["total_refresh_count"].AsInteger(), 1800000);
  EXPECT_EQ(metric["refresh_count"][0].AsInteger(), 1800000);
  EXPECT_EQ(metric["refresh_duration"][0].AsInteger(), 1800000);
}

TEST_F(LagMetricReportTest, ValueRulesAndHiddenWindows) {
  // The total runs on from case to case, so the rejected values come first and must leave it at 0;
  // "40" is last because it would change what the others expect.
  const struct {
    const char* value;
    int64_t total;
  } cases[] = {{"0", 0}, {"12.5", 0}, {"-3", 0}, {"", 0}, {"40", 40}};
  for (const auto& c : cases) {
    Update("longtask", c.value);
    EXPECT_EQ(LagTotal(), c.total) << c.value;
  }
  // Of the rejected values only "0" reaches this message. "12.5" and "-3" are dropped silently,
  // and the empty one has a message of its own.
  EXPECT_EQ(log_.Count("lag time is not bigger than zero0"), 1u);
  // Has to follow the long tasks above, since each of them marks the window visible again.
  Update("visibility", "hidden");
  const size_t before = peer_.Requests().size();
  OnMain([&] {
    PerformanceTestPeer::Tick(*report_);
    PerformanceTestPeer::Tick(*report_);
  });
  RunMain();
  EXPECT_EQ(peer_.Requests().size(), before);
  // Neither of the two hidden ticks took the total, so the next visible report carries all 40.
  EXPECT_EQ(LagTotal(), 40);
  Update("visibility", "show");
  EXPECT_EQ(Hitches(TickAndReceive()), 40);
  EXPECT_EQ(LagTotal(), 0);
}

// The app ids are the product's own: release builds use one, builds with
// the developer tools the other, whatever the deployment's settings hold.
TEST_F(LagMetricReportTest, TheAppIdNamesTheReportsPath) {
  const struct {
    const char* devtools;
    const char* product;
    const char* bundle;
  } cases[] = {{"", "3d91e2f04a", "app.tavelin"},
               {"TRUE", "3d91e2f04a", "app.tavelin"},
               {"true", "7e3c9d52b8", "app.tavelin.dev"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devtools);
    OnMain([&] {
      Config::Instance()->SetStringConfig("dkey_has_devtools", c.devtools);
      // The flag is read only when the service starts, so each case needs a new one; the
      // assignment also releases the previous service, which stops its timer.
      report_ = std::make_shared<LagMetricReport>();
      report_->StartLagMetricReport();
    });
    EXPECT_EQ(FromMain([&] { return report_->report_url(); }),
              "https://a.test:" + std::to_string(peer_.port()) + "/v1/" +
                  c.product + "/upload-json");
    JsonValue body = TickAndReceive();
    ASSERT_TRUE(body.IsObject());
    EXPECT_EQ(peer_.Requests().back()["path"].AsString(),
              std::string("/v1/") + c.product + "/upload-json");
    EXPECT_EQ(body["product_id"].AsString(), c.product);
    EXPECT_EQ(body["bundle_id"].AsString(), c.bundle);
  }
  // Config is one shared instance, so the flag is cleared for the code that runs after this test.
  OnMain([] { Config::Instance()->SetStringConfig("dkey_has_devtools", ""); });
}

// Not retried and not carried: the next report counts only its own period.
TEST_F(LagMetricReportTest, AFailedSendIsLostAfterItsLogLine) {
  peer_.Script(R"({"/v1/3d91e2f04a/upload-json": {"status": 503}})");
  Update("longtask", "300");
  EXPECT_EQ(Hitches(TickAndReceive()), 300);
  // The peer records the request before its answer reaches the service, so the log line may come
  // later than the body and is waited for.
  ASSERT_TRUE(RunUntil([&] {
    return log_.Count("event request failed, http code ->503") == 1u;
  }));
  EXPECT_EQ(LagTotal(), 0);
  peer_.Script(R"({"/v1/3d91e2f04a/upload-json": {"status": 200,
                   "body": {}}})");
  Update("longtask", "5");
  // 5 and not 305: the 300 left the total before the failed send and is not put back.
  EXPECT_EQ(Hitches(TickAndReceive()), 5);
  RunMain();
  EXPECT_EQ(LagTotal(), 0);
}

TEST_F(LagMetricReportTest, ALogoutKeepsTheLastAccountInLaterReports) {
  // Nobody has logged in yet, so the field is sent as an empty string, not left out.
  EXPECT_EQ(TickAndReceive()["Resource"]["account_id"].AsString(), "");
  OnMain([] { Config::Instance()->OnUserLogin(R"({"user_id": "user-7"})"); });
  EXPECT_EQ(FromMain([&] { return report_->account_id(); }), "user-7");
  EXPECT_EQ(TickAndReceive()["Resource"]["account_id"].AsString(), "user-7");
  OnMain([] { Config::Instance()->OnUserLogout(); });
  EXPECT_EQ(FromMain([&] { return report_->account_id(); }), "user-7");
  EXPECT_EQ(TickAndReceive()["Resource"]["account_id"].AsString(), "user-7");
}

// The period the service is told replaces the running one at once; the
// report then counts that period, and the lag gathered before the change goes
// with it.
TEST_F(LagMetricReportTest, AToldPeriodDrivesTheTimerAndTheReport) {
  // Created before the period changes, so that the timer restarted by SetReportInterval counts on
  // this clock.
  base::threading::test::ManualClock clock;
  Update("longtask", "70");
  OnMain([&] { report_->SetReportInterval(5000); });
  EXPECT_EQ(FromMain([&] { return report_->report_interval_ms(); }), 5000u);
  const size_t before = peer_.Requests().size();
  // One millisecond short of the new period nothing may be sent; the single millisecond added
  // afterwards completes the 5000.
  clock.Advance(std::chrono::milliseconds(4999));
  RunMain();
  EXPECT_EQ(peer_.Requests().size(), before);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(RunUntil([&] { return peer_.Requests().size() > before; }));
  JsonValue body;
  const std::string text = peer_.Requests().back()["body"].AsString();
  body.ParseFromJson(text.data(), text.size());
  EXPECT_EQ(Hitches(body), 70);
  // The duration follows the new period, although the 70 ms of lag were added while the old one
  // was in force.
  EXPECT_EQ(body["Body"]["metrics"][0]["total_duration"].AsInteger(), 5000);
  EXPECT_EQ(log_.Count("lag report sent, hitches_ms: 70, total_ms: 5000"), 1u);
  // Each case differs from the period before it (5000, 1000, 1800000, 60000), so each restarts the
  // timer and none leaves through the early return for an equal value.
  const struct {
    uint64_t told;
    uint64_t taken;
  } cases[] = {{10, LagMetricReport::kMinReportIntervalMs},
               {0, LagMetricReport::kReportIntervalMs},
               {60000, 60000}};
  for (const auto& c : cases) {
    OnMain([&] { report_->SetReportInterval(c.told); });
    EXPECT_EQ(FromMain([&] { return report_->report_interval_ms(); }), c.taken)
        << c.told;
    EXPECT_TRUE(
        FromMain([&] { return PerformanceTestPeer::timer_armed(*report_); }));
  }
}

// Without a host nothing can be sent all run: the log says so once.
TEST_F(LagMetricReportTest, NoHostSendsNothingAndSaysSoOnce) {
  utils::SetNetSettingsForTest(saved_);  // the repository's: no host
  // The fixture's service already holds a URL and would not notice the changed settings, so a
  // second one is started here.
  std::shared_ptr<LagMetricReport> report;
  // Starts as a non-empty text, so the empty string checked below can only have come from the
  // service.
  std::string url = "unset";
  OnMain([&] {
    report = std::make_shared<LagMetricReport>();
    report->StartLagMetricReport();
    url = report->report_url();
  });
  EXPECT_EQ(url, "");
  const size_t before = peer_.Requests().size();
  // Both ticks find the window visible and reach the check for a URL; the first writes the message
  // and sets the flag that keeps the second silent.
  OnMain([&] {
    report->UpdateLagInfo("longtask", "9");
    PerformanceTestPeer::Tick(*report);
    PerformanceTestPeer::Tick(*report);
  });
  RunMain();
  EXPECT_EQ(peer_.Requests().size(), before);
  EXPECT_EQ(log_.Count("lag report not sent: the network settings name no "
                       "lag-monitoring host (lag_report.host)"),
            1u);
  OnMain([&] { report.reset(); });
}

}  // namespace
}  // namespace kevda
