// The read-aloud quality report on the real runtime: the signed POST as the
// API peer (TLS on 127.0.0.1) records it, the "tts_quality" event as the
// runtime's event hook receives it, on a manual wall clock.
#include "kevda/services/media/tts_data_report_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/media_records.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/services/media/tts_peer_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace tts_data_report_manager_test {
namespace {

using base::threading::test::WaitUntil;

constexpr char kSecret[] = "0a1b2c3d";
constexpr uint64_t kBegin = 1'800'000'000'000;
constexpr uint64_t kMinute = 60'000;

std::atomic<uint64_t> g_now{kBegin};
uint64_t ManualNow() {
  return g_now.load();
}

// The MD5 of `text` as the md5sum tool writes it.
std::string Md5Sum(const std::string& text) {
  std::string command = "printf '%s' '" + text + "' | md5sum";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof(buffer), pipe))
      out += buffer;
    pclose(pipe);
  }
  return out.substr(0, out.find(' '));
}

std::string HeaderOf(const base::json::JsonValue& request,
                     const std::string& name) {
  const base::json::JsonValue& headers = request["headers"];
  for (size_t i = 0; i < headers.Size(); ++i) {
    if (headers[i][0].AsString() == name)
      return headers[i][1].AsString();
  }
  return "<none>";
}

// A network as the base library describes one.
class FakeNetwork : public util::networkinfo::INetworkInfo {
 public:
  FakeNetwork(bool connected,
              util::networkinfo::NetworkType type,
              bool detail = false,
              int32_t index = 0,
              int32_t stack = 0)
      : connected_(connected),
        type_(type),
        detail_(detail),
        index_(index),
        stack_(stack) {}
  util::networkinfo::NetworkType GetNetworkType() const override {
    return type_;
  }
  bool IsConnected() const override { return connected_; }
  bool IsAvailable() const override { return connected_; }
  bool HasDetail() const override { return detail_; }
  int32_t GetInterfaceIndex() const override { return index_; }
  int32_t GetIPStack() const override { return stack_; }

 private:
  bool connected_;
  util::networkinfo::NetworkType type_;
  bool detail_;
  int32_t index_;
  int32_t stack_;
};

class TTSDataReportTest : public test::MediaServiceTest {
 protected:
  void SetUp() override {
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    UseReportSettings("https://b.test:" + std::to_string(peer_.port()),
                      kSecret);
    Script(TTSDataReportManager::kReportPath,
           R"({"status": 200, "body": {"code": 0}})");
    // The media service answers the fatal-error part of the event.
    ASSERT_NE(Service(), nullptr);
    g_now = kBegin;
    TTSDataReportManagerTestPeer::SetClock(&ManualNow);
    OnMain([] { TTSDataReportManagerTestPeer::Reset(*Manager()); });
  }
  void TearDown() override {
    // Requests still running end before the case's runtime does.
    EXPECT_TRUE(WaitUntil(
        [] {
          return TTSDataReportManagerTestPeer::live_clients(*Manager()) == 0;
        },
        20000));
    OnMain([] { TTSDataReportManagerTestPeer::Reset(*Manager()); });
    TTSDataReportManagerTestPeer::SetClock(nullptr);
    MediaServiceTest::TearDown();
  }

  static TTSDataReportManager* Manager() {
    return TTSDataReportManager::GetInstance();
  }
  static void UseReportSettings(const std::string& origin,
                                const std::string& secret) {
    utils::NetSettings settings = utils::GetNetSettings();
    settings.quality_report.origin = origin;
    settings.quality_report.app_secret = secret;
    utils::SetNetSettingsForTest(settings);
  }
  void Script(const std::string& path, const std::string& reply) {
    peer_.Script("{\"" + path + "\": " + reply + "}");
  }

  // Opens a record for `id` at kBegin whose agent id is `id`, so that its
  // request can be told from the others.
  static void Open(const std::string& id, int32_t play_type = 1) {
    g_now = kBegin;
    TTSDataReportItem item;
    item.agent_id = id;
    item.voice_type = "301";
    item.voice_source = 4;
    item.stream_type = "pcm,opus";
    item.play_type = play_type;
    item.is_local = true;
    OnMain([&] { EXPECT_TRUE(Manager()->CreateDataReportItem(id, item)); });
  }
  static bool Report(const std::string& id) {
    return FromMain([&] { return Manager()->BeginReport(id); });
  }

  std::vector<base::json::JsonValue> ReportRequests() {
    std::vector<base::json::JsonValue> found;
    for (base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == TTSDataReportManager::kReportPath)
        found.push_back(std::move(request));
    }
    return found;
  }
  // The report request of session `id` (its agent id), waited for.
  base::json::JsonValue RequestOf(const std::string& id) {
    base::json::JsonValue found;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (base::json::JsonValue& request : ReportRequests()) {
            base::json::JsonValue body = BodyOf(request);
            if (body[0]["latitudes"]["agent_id"].AsString() == id) {
              found = std::move(request);
              return true;
            }
          }
          return false;
        },
        20000))
        << "no report request of " << id;
    return found;
  }
  static base::json::JsonValue BodyOf(const base::json::JsonValue& request) {
    base::json::JsonValue body;
    const std::string text = request["body"].AsString();
    body.ParseFromJson(text.data(), text.size());
    return body;
  }
  // The "tts_quality" event of session `id` (its "MV512").
  static test::ReportedEvent EventOf(const std::string& id) {
    for (const test::ReportedEvent& event :
         EventsOf(TTSDataReportManager::kQualityEventCode)) {
      auto it = event.params.find("MV512");
      if (it != event.params.end() && it->second == id)
        return event;
    }
    ADD_FAILURE() << "no quality event of " << id;
    return {};
  }
};

// The stage times as the platform and the event get them: raised to the
// stage before, relative to the begin, with "MV504" the player's and
// "MV505" the enough-frame time.
struct StageRow {
  const char* name;
  // Milliseconds after the begin of each mark, in the order configure,
  // first frame received, first frame written, enough frames, player
  // prepared; -1 leaves the stage unmarked.
  int64_t marks[5];
  int64_t reported[5];
};

TEST_F(TTSDataReportTest, StagesAreAlignedAndReportedBothWays) {
  const StageRow rows[] = {
      {"unmarked", {-1, -1, -1, -1, -1}, {0, 0, 0, 0, 0}},
      {"in order", {10, 120, 130, 300, 420}, {10, 120, 130, 300, 420}},
      {"written before received, enough unmarked",
       {-1, 300, 250, -1, 500},
       {0, 300, 300, 300, 500}},
      {"only the player", {-1, -1, -1, -1, 700}, {0, 0, 0, 0, 700}},
  };
  using Mark = bool (TTSDataReportManager::*)(const std::string&);
  const Mark marks[] = {&TTSDataReportManager::MarkSendConfigureTime,
                        &TTSDataReportManager::MarkFirstFrameReceiveTime,
                        &TTSDataReportManager::MarkFirstFrameWrittenTime,
                        &TTSDataReportManager::MarkEnoughFrameReceiveTime,
                        &TTSDataReportManager::MarkPlayerPrepareTime};
  const char* indicators[] = {"send_configure_time", "first_frame_receive_time",
                              "first_frame_written_time",
                              "enough_frame_receive_time",
                              "player_prepare_time"};
  const char* keys[] = {"MV501", "MV502", "MV503", "MV505", "MV504"};
  const std::string language =
      FromMain([] { return utils::GetCurrentLanguageTag(); });
  for (const StageRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = row.name;
    Open(id);
    // The marks in time order, each at its own moment.
    for (int64_t at = 0; at <= 1000; ++at) {
      for (int stage = 0; stage < 5; ++stage) {
        if (row.marks[stage] != at)
          continue;
        g_now = kBegin + static_cast<uint64_t>(at);
        OnMain([&] { EXPECT_TRUE((Manager()->*marks[stage])(id)); });
      }
    }
    g_now = kBegin + 2000;
    OnMain([&] { EXPECT_TRUE(Manager()->SetTotalTime(id, 1234)); });
    ASSERT_TRUE(Report(id));

    const base::json::JsonValue request = RequestOf(id);
    EXPECT_EQ(request["method"].AsString(), "POST");
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(request, "appid"), "yatucyo_lqv");
    const std::string ts = HeaderOf(request, "ts");
    EXPECT_EQ(ts, std::to_string(kBegin + 2000));
    EXPECT_EQ(HeaderOf(request, "sign"),
              Md5Sum(std::string("yatucyo_lqv") + kSecret + ts));
    EXPECT_EQ(HeaderOf(request, "X-Language"), language);
    EXPECT_FALSE(language.empty());
    EXPECT_EQ(request["body"].AsString().find(kSecret), std::string::npos);

    const base::json::JsonValue body = BodyOf(request);
    ASSERT_TRUE(body.IsArray());
    ASSERT_EQ(body.Size(), 1u);
    const base::json::JsonValue& entry = body[0];
    EXPECT_EQ(entry["appMark"].AsString(), "7523_623697_uvnaqde_fef");
    EXPECT_EQ(entry["sec_lvl_en_name"].AsString(), "tts_v2");
    const test::ReportedEvent event = EventOf(id);
    for (int stage = 0; stage < 5; ++stage) {
      SCOPED_TRACE(indicators[stage]);
      EXPECT_EQ(entry["indicators"][indicators[stage]].AsInteger(),
                row.reported[stage]);
      EXPECT_EQ(event.params.at(keys[stage]),
                std::to_string(row.reported[stage]));
    }
    // No player: the recorded total.
    EXPECT_EQ(entry["indicators"]["total_time"].AsInteger(), 1234);
    EXPECT_EQ(event.params.at("MV506"), "1234");
    EXPECT_EQ(entry["indicators"]["fail_count"].AsInteger(), 0);
    EXPECT_EQ(entry["indicators"]["success_count"].AsInteger(), 1);
    const base::json::JsonValue& latitudes = entry["latitudes"];
    EXPECT_EQ(latitudes["voice_type"].AsString(), "301");
    EXPECT_EQ(latitudes["voice_source"].AsString(), "4");
    EXPECT_EQ(latitudes["stream_type"].AsString(), "pcm,opus");
    EXPECT_TRUE(latitudes["is_local"].AsBoolean());
    EXPECT_EQ(latitudes["err_code"].AsString(), "0");
    EXPECT_TRUE(latitudes["is_release"].IsBoolean());
    EXPECT_EQ(event.params.at("MV510"), "4");
    EXPECT_EQ(event.params.at("MV511"), "1");
    EXPECT_EQ(event.params.at("MV530"), "1");
    EXPECT_EQ(event.params.at("MV532"), "0");
    // A success carries no histories.
    EXPECT_EQ(event.params.at("MV520"), "");
    EXPECT_EQ(event.params.at("MV521"), "");
    EXPECT_EQ(event.params.at("MV522"), "");
    // The record is gone: a second close sends nothing.
    EXPECT_FALSE(Report(id));
  }
  EXPECT_EQ(EventsOf(TTSDataReportManager::kQualityEventCode).size(),
            std::size(rows));
}

// What each recording operation keeps when it is called again, and that an
// unknown session changes nothing.
TEST_F(TTSDataReportTest, RepeatedAndUnknownMarks) {
  Open("repeat");
  g_now = kBegin + 100;
  OnMain([] {
    TTSDataReportManager* m = Manager();
    EXPECT_TRUE(m->MarkFirstFrameReceiveTime("repeat"));
    EXPECT_TRUE(m->MarkEnoughFrameReceiveTime("repeat"));
    EXPECT_TRUE(m->SetErrorInfo("repeat", 2, 205, "first"));
  });
  g_now = kBegin + 400;
  OnMain([] {
    TTSDataReportManager* m = Manager();
    EXPECT_FALSE(m->MarkFirstFrameReceiveTime("repeat"));
    EXPECT_TRUE(m->MarkEnoughFrameReceiveTime("repeat"));
    EXPECT_TRUE(m->SetErrorInfo("repeat", 4, 302, "second"));
    EXPECT_TRUE(m->SetFirstFrameType("repeat", 1));
    // Opened again: the first record and its begin stay.
    TTSDataReportItem other;
    other.agent_id = "other";
    EXPECT_FALSE(m->CreateDataReportItem("repeat", other));
  });
  ASSERT_TRUE(Report("repeat"));
  const test::ReportedEvent event = EventOf("repeat");
  EXPECT_EQ(event.params.at("MV502"), "100");
  EXPECT_EQ(event.params.at("MV505"), "400");
  EXPECT_EQ(event.params.at("MV513"), "4");
  EXPECT_EQ(event.params.at("MV514"), "302");
  EXPECT_EQ(event.params.at("MV528"), "second");
  EXPECT_EQ(event.params.at("MV529"), "1");
  const base::json::JsonValue body = BodyOf(RequestOf("repeat"));
  EXPECT_EQ(body[0]["indicators"]["fail_count"].AsInteger(), 1);
  EXPECT_EQ(body[0]["indicators"]["success_count"].AsInteger(), 0);
  EXPECT_EQ(body[0]["latitudes"]["err_info"].AsString(), "second");

  const size_t lines = LogCount("[tts report] find tts data item failed!");
  OnMain([] {
    TTSDataReportManager* m = Manager();
    const std::string id = "unknown";
    EXPECT_FALSE(m->MarkSendConfigureTime(id));
    EXPECT_FALSE(m->MarkFirstFrameReceiveTime(id));
    EXPECT_FALSE(m->MarkFirstFrameWrittenTime(id));
    EXPECT_FALSE(m->MarkEnoughFrameReceiveTime(id));
    EXPECT_FALSE(m->MarkPlayerPrepareTime(id));
    EXPECT_FALSE(m->SetFirstFrameType(id, 0));
    EXPECT_FALSE(m->SetTotalTime(id, 1));
    EXPECT_FALSE(m->SetErrorInfo(id, 1, 1, "x"));
    EXPECT_FALSE(m->BeginReport(id));
  });
  EXPECT_EQ(LogCount("[tts report] find tts data item failed!"), lines + 8);
  EXPECT_EQ(EventsOf(TTSDataReportManager::kQualityEventCode).size(), 1u);
}

// A failed session's histories: application states since the begin,
// network and long-connection changes up to 30 minutes before it, newest
// first, each as its age at the report; a success has none.
TEST_F(TTSDataReportTest, HistoriesOfAFailedSession) {
  using util::networkinfo::kNetworkType3G;
  using util::networkinfo::kNetworkTypeNone;
  const FakeNetwork outside(true, kNetworkType3G);
  const FakeNetwork inside(false, kNetworkTypeNone, true, 7, 3);
  const FakeNetwork late(true, kNetworkType3G);
  g_now = kBegin - 31 * kMinute;
  Manager()->OnConnectivityChanged(const_cast<FakeNetwork*>(&outside));
  Manager()->OnSignalStateChanged(0, -1, 0);
  g_now = kBegin - 29 * kMinute;
  Manager()->OnConnectivityChanged(const_cast<FakeNetwork*>(&inside));
  Manager()->OnSignalStateChanged(-1, 1, 401);
  g_now = kBegin - 1000;
  Manager()->OnPause();
  Open("failed");
  Open("succeeded");
  g_now = kBegin + 1000;
  Manager()->OnResume(0);
  Manager()->OnConnectivityChanged(const_cast<FakeNetwork*>(&late));
  Manager()->OnConnectivityChanged(nullptr);
  g_now = kBegin + 5000;
  OnMain([] { EXPECT_TRUE(Manager()->SetErrorInfo("failed", 2, 207, "")); });
  ASSERT_TRUE(Report("failed"));
  ASSERT_TRUE(Report("succeeded"));

  const test::ReportedEvent failed = EventOf("failed");
  EXPECT_EQ(failed.params.at("MV520"), "4000:1");
  const std::string network = failed.params.at("MV521");
  // The head is the network now, whatever the machine has.
  ASSERT_EQ(network.rfind("0:", 0), 0u) << network;
  EXPECT_EQ(network.substr(network.find(',')),
            ",4000:0--0-,4000:1-3-0-," + std::to_string(29 * kMinute + 5000) +
                ":0-0-7-3")
      << network;
  const std::string signal = failed.params.at("MV522");
  if (FromMain([] { return signal::QuerySignalService() != nullptr; })) {
    ASSERT_EQ(signal.rfind("0:", 0), 0u) << signal;
    EXPECT_EQ(signal.substr(signal.find(',')),
              "," + std::to_string(29 * kMinute + 5000) + ":-1-401")
        << signal;
  }
  const test::ReportedEvent succeeded = EventOf("succeeded");
  for (const char* key : {"MV520", "MV521", "MV522"})
    EXPECT_EQ(succeeded.params.at(key), "") << key;
}

// The histories keep their newest entries only.
TEST_F(TTSDataReportTest, HistoriesAreBounded) {
  const FakeNetwork network(true, util::networkinfo::kNetworkTypeWifi);
  Open("bounded");
  for (uint64_t i = 1; i <= 11; ++i) {
    g_now = kBegin + i;
    Manager()->OnPause();
    Manager()->OnConnectivityChanged(const_cast<FakeNetwork*>(&network));
    Manager()->OnSignalStateChanged(1, 0, static_cast<int32_t>(i));
  }
  g_now = kBegin + 100;
  OnMain([] { EXPECT_TRUE(Manager()->SetErrorInfo("bounded", 3, 9, "e")); });
  ASSERT_TRUE(Report("bounded"));
  const test::ReportedEvent event = EventOf("bounded");
  auto entries = [](const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  };
  const std::string states = event.params.at("MV520");
  EXPECT_EQ(entries(states), 10u) << states;
  EXPECT_EQ(states.substr(states.rfind(',') + 1), "98:2") << states;
  // The head ("0:...") and six changes.
  const std::string networks = event.params.at("MV521");
  EXPECT_EQ(entries(networks), 7u) << networks;
  EXPECT_EQ(networks.substr(networks.rfind(',') + 1), "94:1-1-0-") << networks;
  const std::string signals = event.params.at("MV522");
  if (!signals.empty()) {
    EXPECT_EQ(entries(signals), 7u) << signals;
    EXPECT_EQ(signals.substr(signals.rfind(',') + 1), "94:1-6") << signals;
  }
}

// Without the app secret or with an origin that is not https nothing is
// posted (one line per process says why) and the event still goes out.
TEST_F(TTSDataReportTest, RefusedSettingsSendOnlyTheEvent) {
  const struct {
    const char* name;
    const char* origin;
    const char* secret;
    const char* line;
  } rows[] = {
      {"no secret", "https://b.test", "",
       "[tts report] no monitoring origin or app secret"},
      {"no origin", "", kSecret,
       "[tts report] no monitoring origin or app secret"},
      {"plain http", "http://b.test", kSecret,
       "[tts report] monitoring origin is not https"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OnMain([] { TTSDataReportManagerTestPeer::Reset(*Manager()); });
    const std::string origin = *row.origin ? std::string(row.origin) + ":" +
                                                 std::to_string(peer_.port())
                                           : std::string();
    UseReportSettings(origin, row.secret);
    const size_t lines = LogCount(row.line);
    for (const char* id : {"refused-1", "refused-2"}) {
      Open(id);
      ASSERT_TRUE(Report(id));
      EXPECT_EQ(EventOf(id).params.at("MV512"), id);
      EXPECT_EQ(TTSDataReportManagerTestPeer::live_clients(*Manager()), 0u);
    }
    EXPECT_EQ(LogCount(row.line), lines + 1);
  }
  // A report with the settings back is the only one the peer ever saw.
  UseReportSettings("https://b.test:" + std::to_string(peer_.port()), kSecret);
  Open("allowed");
  ASSERT_TRUE(Report("allowed"));
  RequestOf("allowed");
  EXPECT_EQ(ReportRequests().size(), 1u);
  EXPECT_EQ(EventsOf(TTSDataReportManager::kQualityEventCode).size(),
            2 * std::size(rows) + 1);
}

// No report request keeps its client: not one that could not start, not
// one whose host never answered.
TEST_F(TTSDataReportTest, ClientsGoWhetherTheRequestStartedOrNot) {
  // An https origin the client cannot parse: the request never starts.
  UseReportSettings("https://", kSecret);
  Open("never-started");
  const size_t refused = LogCount("[tts report] begin report, result = 0");
  ASSERT_TRUE(Report("never-started"));
  EXPECT_EQ(LogCount("[tts report] begin report, result = 0"), refused + 1);
  EXPECT_EQ(TTSDataReportManagerTestPeer::live_clients(*Manager()), 0u);

  // A port nobody listens on: the request completes with a connection
  // error and its client goes with it.
  UseReportSettings("https://b.test:1", kSecret);
  const size_t completed = LogCount("[tts report] report complete, code = ");
  for (const char* id : {"unreachable-1", "unreachable-2"}) {
    Open(id);
    ASSERT_TRUE(Report(id));
  }
  EXPECT_TRUE(
      LogReaches("[tts report] report complete, code = ", completed + 2));
  EXPECT_TRUE(WaitUntil(
      [] {
        return TTSDataReportManagerTestPeer::live_clients(*Manager()) == 0;
      },
      20000));
  EXPECT_EQ(EventsOf(TTSDataReportManager::kQualityEventCode).size(), 3u);
}

// The document's "quality_report" member: an https origin and a secret of
// 8 lower-case hexadecimal digits, or nothing.
TEST(TTSDataReportSettingsTest,
     TheDocumentTakesOnlyAnHttpsOriginAndAHexSecret) {
  // The document the build embeds, without its closing brace.
  std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                   "/idl/network/net_settings.json");
  std::string base((std::istreambuf_iterator<char>(in)), {});
  base.resize(base.find_last_of('}'));
  ASSERT_TRUE(utils::ParseNetSettings(base + "}", nullptr).has_value());
  const struct {
    const char* member;
    bool valid;
    const char* origin;
    const char* secret;
  } rows[] = {
      {R"({"origin": "https://m.example:8443", "app_secret": "0a1b2c3d"})",
       true, "https://m.example:8443", "0a1b2c3d"},
      {R"({})", true, "", ""},
      {R"({"origin": "", "app_secret": ""})", true, "", ""},
      {R"({"origin": "http://m.example"})", false, "", ""},
      {R"({"origin": "https://m.example/path"})", false, "", ""},
      {R"({"app_secret": "0A1B2C3D"})", false, "", ""},
      {R"({"app_secret": "0a1b2c3"})", false, "", ""},
      {R"({"app_secret": 12345678})", false, "", ""},
      {R"({"secret": "0a1b2c3d"})", false, "", ""},
      {R"("https://m.example")", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.member);
    std::string error;
    const auto settings = utils::ParseNetSettings(
        base + R"(, "quality_report": )" + row.member + "}", &error);
    ASSERT_EQ(settings.has_value(), row.valid) << error;
    if (!settings)
      continue;
    EXPECT_EQ(settings->quality_report.origin, row.origin);
    EXPECT_EQ(settings->quality_report.app_secret, row.secret);
  }
  // A refused secret is not repeated in the reason.
  std::string error;
  utils::ParseNetSettings(
      base + R"(, "quality_report": {"app_secret": "ZZZZZZZZ"}})", &error);
  EXPECT_EQ(error.find("ZZZZZZZZ"), std::string::npos) << error;
}

}  // namespace
}  // namespace tts_data_report_manager_test
}  // namespace kevda
