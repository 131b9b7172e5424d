// The call data reports on kevda's loopers (the main looper on a thread of
// its own), without a runtime: no media service, so the values it would
// give take their defaults. The records are timed on clocks the case moves.
#include "quenmark/models/call/call_data_report_manager.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "quenmark/models/call/call_data_report_manager_for_test.h"
#include "quenmark/models/call/call_reports_for_test.h"

namespace tv {
// Named: the unity build puts several test files into one unit.
namespace call_data_report_manager_test {
namespace {

using base::threading::test::LooperEnvironment;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using test::CallReport;

std::atomic<int64_t> g_tick_ms{1000};
std::atomic<int64_t> g_wall_s{1700000000};
int64_t TickMs() {
  return g_tick_ms.load();
}
int64_t WallS() {
  return g_wall_s.load();
}

const std::set<std::string> kConnectQualityKeys = {
    "MV501", "MV502", "MV503", "MV504", "MV505", "MV506", "MV507", "MV508",
    "MV509", "MV510", "MV511", "MV515", "MV516", "MV517", "MV518"};
const std::set<std::string> kCallInfoKeys = {"MV501", "MV502", "MV503",
                                             "MV504"};
const std::set<std::string> kSummaryKeys = kCallInfoKeys;
const std::set<std::string> kAudioSendKeys = {"MV501", "MV502", "MV503",
                                              "MV504", "MV505", "MV506",
                                              "MV507", "MV508", "MV509"};
const std::set<std::string> kIntentKeys = {"MV501", "MV502", "MV503",
                                           "MV504", "MV505", "MV506"};
const std::set<std::string> kVideoKeys = {"MV501", "MV502", "MV503", "MV504",
                                          "MV505", "MV506", "MV507", "MV508",
                                          "MV509", "MV511", "MV512", "MV513"};

class CallDataReportManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallDataReportManagerTestPeer::SetClocks(&TickMs, &WallS);
    // The instance is the process's: a video start left by another case
    // goes out before this one counts.
    RunVoid(
        [](CallDataReportManager& m) { m.ReportVideoConnectStatus(0, 0, ""); });
    sink_.Clear();
  }
  void TearDown() override {
    CallDataReportManagerTestPeer::SetClocks(nullptr, nullptr);
  }

  // Runs on kevda's main looper, where "kCall" calls the manager.
  template <typename F>
  auto Run(F&& f) {
    return OnMainLooper(
        [&] { return f(*CallDataReportManager::GetInstance()); });
  }
  void RunVoid(std::function<void(CallDataReportManager&)> f) {
    ASSERT_TRUE(
        RunOnMainLooper([&] { f(*CallDataReportManager::GetInstance()); }));
  }
  // A trace id of this run of the case only: records outlive the case.
  std::string Trace(const std::string& name) const {
    return std::string(::testing::UnitTest::GetInstance()
                           ->current_test_info()
                           ->name()) +
           "-" + std::to_string(run_) + "-" + name;
  }
  std::string LevelsOf(const std::string& needle) const {
    const std::string text = log_.Text();
    std::string letters;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
      const size_t line = text.rfind('\n', pos);
      letters += text[line == std::string::npos ? 1 : line + 2];
    }
    return letters;
  }

  static inline std::atomic<int> runs_{0};
  const int run_ = ++runs_;
  LooperEnvironment loopers_;
  kevda::test::LogCaptureForTest log_;
  test::CallReportSinkForTest sink_;
};

// A connect-quality record: made once per trace, filled by the error and
// the connect time, sent once with its 15 keys and gone afterwards. Without
// a media service the long connection reads -1 / 0, the engine's fatal
// error 0 and the player mode "0".
TEST_F(CallDataReportManagerTest, ConnectQualityRecordIsSentOnceWithItsKeys) {
  const std::string failed = Trace("failed");
  const std::string connected = Trace("connected");
  CallDataReportItem item;
  item.fetch_call_config_cost = 321;
  item.from_connect = true;
  g_tick_ms = 5000;
  EXPECT_TRUE(
      Run([&](auto& m) { return m.CreateDataReportItem(failed, item); }));
  CallDataReportItem preset;
  preset.begin_time = 4200;
  EXPECT_TRUE(
      Run([&](auto& m) { return m.CreateDataReportItem(connected, preset); }));
  // A second record of a trace is refused; the first stays as it was.
  CallDataReportItem other;
  other.from_connect = false;
  other.fetch_call_config_cost = 9;
  EXPECT_FALSE(
      Run([&](auto& m) { return m.CreateDataReportItem(failed, other); }));
  EXPECT_FALSE(Run([&](auto& m) { return m.CreateDataReportItem("", item); }));
  EXPECT_EQ(log_.Count("[call report] data report item already created! "
                       "trace = " +
                       failed),
            1u);
  EXPECT_EQ(log_.Count("[call report] create data report item failed!! trace "
                       "empty."),
            1u);

  g_tick_ms = 5750;
  EXPECT_TRUE(Run([&](auto& m) { return m.SetErrorInfo(failed, 4, 5, ""); }));
  EXPECT_TRUE(Run([&](auto& m) { return m.MarkConnectTime(connected); }));
  EXPECT_TRUE(Run([&](auto& m) { return m.BeginReport(failed); }));
  EXPECT_TRUE(Run([&](auto& m) { return m.BeginReport(connected); }));
  // Gone: the later callers of the same call find nothing.
  EXPECT_FALSE(Run([&](auto& m) { return m.BeginReport(failed); }));
  EXPECT_FALSE(Run([&](auto& m) { return m.MarkConnectTime(connected); }));
  EXPECT_EQ(
      LevelsOf("[call report] find call data item failed! trace = " + failed),
      "E");

  const std::vector<CallReport> reports = sink_.Of("call_connect_quality");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(sink_.All().size(), 2u);
  for (const CallReport& report : reports) {
    EXPECT_EQ(report.type, 1);
    EXPECT_EQ(report.Keys(), kConnectQualityKeys);
    EXPECT_EQ(report["MV508"], "-1");
    EXPECT_EQ(report["MV509"], "0");
    EXPECT_EQ(report["MV515"], "0");
    EXPECT_EQ(report["MV517"], "0");
  }
  const CallReport& f = reports[0];
  EXPECT_EQ(f["MV501"], "4");
  EXPECT_EQ(f["MV502"], "5");
  EXPECT_EQ(f["MV503"], "");
  EXPECT_EQ(f["MV510"], failed);
  EXPECT_EQ(f["MV511"], "0");  // never connected
  EXPECT_EQ(f["MV516"], "1");
  EXPECT_EQ(f["MV518"], "321");
  EXPECT_NE(f["MV504"], "-1");  // read at the error
  const CallReport& c = reports[1];
  EXPECT_EQ(c["MV501"], "0");
  EXPECT_EQ(c["MV510"], connected);
  EXPECT_EQ(c["MV511"], "1550");  // from the preset begin to the mark
  EXPECT_EQ(c["MV504"], "-1");    // no error, nothing read
  EXPECT_EQ(c["MV505"], "0");
  EXPECT_EQ(c["MV516"], "0");
}

// The call-info record lives from the connected call to its end; the
// summary counts the audio-send losses and stays for the next connect of
// the trace.
TEST_F(CallDataReportManagerTest, CallInfoAndSummaryFollowTheCall) {
  const std::string trace = Trace("call");
  g_wall_s = 1700000000;
  EXPECT_TRUE(Run([&](auto& m) { return m.CreateReportCallInfoItem(trace); }));
  EXPECT_FALSE(Run([&](auto& m) { return m.CreateReportCallInfoItem(trace); }));
  EXPECT_FALSE(Run([&](auto& m) { return m.CreateReportCallInfoItem(""); }));
  EXPECT_TRUE(Run(
      [&](auto& m) { return m.CreateReportVosketErrorSummaryItem(trace); }));
  EXPECT_FALSE(Run(
      [&](auto& m) { return m.CreateReportVosketErrorSummaryItem(trace); }));
  EXPECT_FALSE(
      Run([&](auto& m) { return m.CreateReportVosketErrorSummaryItem(""); }));
  EXPECT_EQ(log_.Count("[call report] data report summary item already "
                       "created! trace = " +
                       trace),
            1u);
  EXPECT_TRUE(
      Run([&](auto& m) { return m.IncrementVosketErrorForAudioSend(trace); }));
  EXPECT_TRUE(
      Run([&](auto& m) { return m.IncrementVosketErrorForAudioSend(trace); }));
  EXPECT_FALSE(Run([&](auto& m) {
    return m.IncrementVosketErrorForAudioSend(Trace("unknown"));
  }));
  EXPECT_TRUE(Run([&](auto& m) { return m.SetCallInfoForSeq(trace, 17); }));
  g_wall_s = 1700000042;
  EXPECT_TRUE(Run([&](auto& m) { return m.BeginReportCallInfo(trace); }));
  EXPECT_FALSE(Run([&](auto& m) { return m.BeginReportCallInfo(trace); }));
  EXPECT_FALSE(Run([&](auto& m) { return m.SetCallInfoForSeq(trace, 1); }));
  EXPECT_TRUE(
      Run([&](auto& m) { return m.BeginReportVosketErrorSummary(trace); }));
  EXPECT_TRUE(
      Run([&](auto& m) { return m.BeginReportVosketErrorSummary(trace); }));
  EXPECT_FALSE(
      Run([&](auto& m) { return m.BeginReportVosketErrorSummary(""); }));
  EXPECT_FALSE(Run(
      [&](auto& m) { return m.BeginReportVosketErrorSummary(Trace("none")); }));
  EXPECT_EQ(LevelsOf("[call report] report vosket error summary failed! trace "
                     "id empty."),
            "E");

  const std::vector<CallReport> info = sink_.Of("call_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].Keys(), kCallInfoKeys);
  EXPECT_EQ(info[0]["MV501"], trace);
  EXPECT_EQ(info[0]["MV502"], "42");
  EXPECT_EQ(info[0]["MV503"], "17");
  EXPECT_EQ(info[0]["MV504"], "0");
  const std::vector<CallReport> summary = sink_.Of("call_vosket_error_summary");
  ASSERT_EQ(summary.size(), 2u);
  for (const CallReport& report : summary) {
    EXPECT_EQ(report.Keys(), kSummaryKeys);
    EXPECT_EQ(report["MV501"], trace);
    EXPECT_EQ(report["MV502"], "2");
    EXPECT_EQ(report["MV503"], "0");
    EXPECT_EQ(report["MV504"], "0");
  }
  EXPECT_EQ(sink_.All().size(), 3u);
}

// The reports built on the spot: an audio-send loss, the intents of voice
// event types 7 to 9, and the first video state after a video start.
TEST_F(CallDataReportManagerTest, OnTheSpotReportsCarryTheirKeys) {
  const std::string trace = Trace("spot");
  RunVoid([&](auto& m) { m.BeginReportVosketErrorForAudioSend(trace); });
  RunVoid([&](auto& m) { m.BeginReportVosketErrorForAudioSend(""); });
  EXPECT_EQ(LevelsOf("[call report] report audio send vosket error, trace id "
                     "empty."),
            "E");
  const std::vector<CallReport> send = sink_.Of("call_audio_send_vosket_error");
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0].Keys(), kAudioSendKeys);
  EXPECT_EQ(send[0]["MV501"], trace);
  EXPECT_EQ(send[0]["MV506"], "-1");
  EXPECT_EQ(send[0]["MV507"], "0");
  EXPECT_EQ(send[0]["MV508"], "0");
  EXPECT_EQ(send[0]["MV509"], "0");

  struct IntentCase {
    const char* data;  // JSON
    bool sent;
    const char* mv501;
    const char* mv502;
    const char* mv503;
    const char* mv504;
    const char* mv505;
  };
  const IntentCase intents[] = {
      {R"({"code": 1})", false, "", "", "", "", ""},
      {R"("text")", false, "", "", "", "", ""},
      {"null", false, "", "", "", "", ""},
      {R"({"type": 8, "reason": "busy"})", true, "", "", "8", "0", "busy"},
      {R"({"type": 7, "code": 31, "reason": "r", "agentId": "a-1",
           "sessionId": "s-1"})",
       true, "a-1", "s-1", "7", "31", "r"},
  };
  for (const IntentCase& c : intents) {
    SCOPED_TRACE(c.data);
    sink_.Clear();
    const base::variant::Variant data = base::json::JsonStrToVariant(c.data);
    RunVoid([&](auto& m) { m.ReportIntent(data); });
    const std::vector<CallReport> got = sink_.Of("call_intent_exception");
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u);
    if (!c.sent)
      continue;
    EXPECT_EQ(got[0].Keys(), kIntentKeys);
    EXPECT_EQ(got[0]["MV501"], c.mv501);
    EXPECT_EQ(got[0]["MV502"], c.mv502);
    EXPECT_EQ(got[0]["MV503"], c.mv503);
    EXPECT_EQ(got[0]["MV504"], c.mv504);
    EXPECT_EQ(got[0]["MV505"], c.mv505);
    EXPECT_EQ(got[0]["MV506"], "0");
  }

  sink_.Clear();
  // No start pending: nothing.
  EXPECT_TRUE(
      Run([](auto& m) { return m.ReportVideoConnectStatus(2, 0, ""); }));
  EXPECT_TRUE(sink_.All().empty());
  g_tick_ms = 20000;
  EXPECT_TRUE(Run([](auto& m) { return m.MarkVideoStartTime(); }));
  g_tick_ms = 20100;
  // A start already pending keeps its time.
  EXPECT_TRUE(Run([](auto& m) { return m.MarkVideoStartTime(); }));
  g_tick_ms = 20345;
  EXPECT_TRUE(Run([](auto& m) {
    return m.ReportVideoConnectStatus(0, 7, "video connect failed");
  }));
  EXPECT_TRUE(
      Run([](auto& m) { return m.ReportVideoConnectStatus(2, 0, ""); }));
  const std::vector<CallReport> video = sink_.Of("call_video_quality");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].Keys(), kVideoKeys);
  EXPECT_EQ(video[0]["MV501"], "0");
  EXPECT_EQ(video[0]["MV502"], "7");
  EXPECT_EQ(video[0]["MV503"], "video connect failed");
  EXPECT_EQ(video[0]["MV508"], "-1");
  EXPECT_EQ(video[0]["MV509"], "-1");
  EXPECT_EQ(video[0]["MV511"], "345");
  EXPECT_EQ(video[0]["MV512"], "0");
  EXPECT_EQ(video[0]["MV513"], "0");
  EXPECT_EQ(sink_.All().size(), 1u);
}

// The content of a report reaches the log as {key:value,...} at level 6.
TEST_F(CallDataReportManagerTest, ReportContentIsLoggedAsPairs) {
  const std::string trace = Trace("logged");
  RunVoid([&](auto& m) { m.BeginReportVosketErrorForAudioSend(trace); });
  const std::string head =
      "[call report] begin report audio send vosket error, trace = " + trace +
      ", content = {";
  EXPECT_EQ(LevelsOf(head), "I");
  const std::string text = log_.Text();
  const size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t end = text.find('}', at);
  const std::string content =
      text.substr(at + head.size(), end - at - head.size());
  EXPECT_NE(content.find("MV501:" + trace), std::string::npos) << content;
  EXPECT_NE(content.find("MV506:-1"), std::string::npos) << content;
  EXPECT_EQ(std::count(content.begin(), content.end(), ','), 8) << content;
}

}  // namespace
}  // namespace call_data_report_manager_test
}  // namespace tv
