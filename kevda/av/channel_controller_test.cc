#include "kevda/av/channel_controller.h"
#include "vomrex/vomrex_test_hooks.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/scoped_env_for_test.h"

namespace kevda::av {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

// The voice endpoints of each environment, pointed at local addresses; read
// through TAVELIN_NET_SETTINGS as a deployment's own file would be.
constexpr char kVoiceSettings[] = R"({
  "environments": {
    "production": {
      "api": "127.0.0.1:9", "web": "127.0.0.1:9",
      "long_connection": "127.0.0.1:9", "quic": "127.0.0.1:9",
      "voice": {"url": "https://127.0.0.1:7001/voice",
                "anycast": ["127.0.0.11", "127.0.0.12"],
                "access_url": "https://127.0.0.1:7002/access",
                "access_anycast": ["127.0.0.13", "127.0.0.14"]}
    },
    "test": {
      "api": "127.0.0.1:9", "long_connection": "127.0.0.1:9",
      "quic": "127.0.0.1:9", "backend": "127.0.0.1",
      "voice": {"url": "https://127.0.0.1:7005/voice",
                "access_url": "https://127.0.0.1:7006/access"}
    },
    "pre_release": {
      "api": "127.0.0.1:9", "web": "127.0.0.1:9",
      "long_connection": "127.0.0.1:9", "quic": "127.0.0.1:9",
      "voice": {"url": "https://127.0.0.1:7003/voice",
                "anycast": ["127.0.0.15", "127.0.0.16"],
                "access_url": "https://127.0.0.1:7004/access",
                "access_anycast": []}
    }
  },
  "anycast": {"long_connection": [], "quic": [], "api": []}
})";

utils::NetSettings ReadVoiceSettings(const std::string& dir) {
  const std::string path = dir + "/voice_net_settings.json";
  std::ofstream(path) << kVoiceSettings;
  util::ScopedEnvForTest env("TAVELIN_NET_SETTINGS", path);
  return utils::ReadNetSettings();
}

class ChannelControllerTest : public AvEventsTest {
 protected:
  void SetUp() override {
    AvEventsTest::SetUp();
    utils::SetNetSettingsForTest(ReadVoiceSettings(log_.temp().Path("")));
    ASSERT_TRUE(RunOnMainLooper([&] {
      controller_ = std::make_shared<ChannelController>();
      controller_->SetChannelConnectedCallback(
          [this] { seen_.push_back("connected"); });
      controller_->SetReconnectCallback(
          [this] { seen_.push_back("reconnect"); });
      // Registered after the controller: it hears each event after it, so
      // what the controller does inside the event comes before "event" here
      // and what it posts comes after.
      later_.seen = &seen_;
      ChannelEventDispatcher::GetInstance()->AddListener(&later_);
    }));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      ChannelEventDispatcher::GetInstance()->RemoveListener(&later_);
      controller_.reset();
    }));
    utils::SetNetSettingsForTest(saved_net_settings_);
    AvEventsTest::TearDown();
  }

  int32_t Join(uint64_t identifier = 42) {
    return OnMainLooper([&] {
      ChannelJoinInfo info;
      info.appid = 1400;
      info.identifier = identifier;
      info.auth.buffer = std::string("tok\0en", 6);
      info.config_path = "/cfg/tolvik.json";
      return controller_->Join(info);
    });
  }

  std::vector<std::string> Seen() {
    Deliver();
    return OnMainLooper([&] { return seen_; });
  }

  bool Connected() {
    return OnMainLooper([&] { return controller_->IsChannelConnected(); });
  }

  std::vector<ReportedEvent> QualityReports() {
    std::vector<ReportedEvent> quality;
    for (ReportedEvent& r : Reports()) {
      if (r.type == 1 && r.code == "av_channel_quality")
        quality.push_back(r);
    }
    return quality;
  }

  static void Channel(vomrex_variant_t* event) {
    Raise("event.channel", event);
  }

  struct Later : IChannelEventListener {
    void OnChannelEvent(vomrex::vomrex_data&) override {
      seen->push_back("event");
    }
    std::vector<std::string>* seen = nullptr;
  };

  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  std::shared_ptr<ChannelController> controller_;
  std::vector<std::string> seen_;  // main looper
  Later later_;
};

TEST_F(ChannelControllerTest, EndpointsFollowTheEnvironmentAndTheSwitch) {
  const utils::NetSettings settings = utils::GetNetSettings();
  const struct {
    int32_t env;
    bool switch_on;
    const char* url;
    const char* anycast;
  } cases[] = {
      {0, true, "https://127.0.0.1:7001/voice", "127.0.0.11,127.0.0.12"},
      {0, false, "https://127.0.0.1:7002/access", "127.0.0.13,127.0.0.14"},
      {3, true, "https://127.0.0.1:7003/voice", "127.0.0.15,127.0.0.16"},
      {3, false, "https://127.0.0.1:7004/access", ""},
      {1, true, "https://127.0.0.1:7005/voice", ""},
      {1, false, "https://127.0.0.1:7006/access", ""},
      {2, false, "https://127.0.0.1:7006/access", ""},
      {7, true, "https://127.0.0.1:7005/voice", ""},
  };
  for (const auto& c : cases) {
    const SsoEndpoints sso = ChooseSsoEndpoints(settings, c.env, c.switch_on);
    EXPECT_EQ(sso.url, c.url) << c.env << " " << c.switch_on;
    EXPECT_EQ(sso.anycast, c.anycast) << c.env << " " << c.switch_on;
  }
}

// Without a runtime the environment is production and the switch is off.
TEST_F(ChannelControllerTest, JoinSendsTheAccountAuthAndEndpoints) {
  // Above 2^32: sent whole, and cut to its low half as the relation id.
  const uint64_t identifier = 0x100000005ull;
  EXPECT_EQ(Join(identifier), VOMREX_ERR_UNSUPPORTED);  // the test transport
  vomrex::vomrex_data sent(vomrex_test_join_parameters(kTavelinChannel));
  EXPECT_EQ(Dump(sent.handle()),
            "{\"role\": \"user\", \"appid\": 1400u, \"identifier\": "
            "4294967301t, \"relation_id\": 5u, \"tolvik-config\": "
            "\"/cfg/tolvik.json\", \"auth_info\": {\"auth_bits\": -1, "
            "\"auth_buffer\": <buffer 6 bytes>}, \"auth_type\": 1, \"sso\": "
            "{\"vosket-url\": \"https://127.0.0.1:7002/access\", "
            "\"vosket-anycast\": \"127.0.0.13,127.0.0.14\"}, \"backend\": 2, "
            "\"speaker-less\": true, \"default\": 2}");
  vomrex::vomrex_data buffer(vomrex_variant_dict_get(
      vomrex::vomrex_data(vomrex_variant_dict_get(sent.handle(), "auth_info"))
          .handle(),
      "auth_buffer"));
  EXPECT_EQ(std::string(static_cast<const char*>(
                            vomrex_variant_get_buf(buffer.handle())),
                        vomrex_variant_get_size(buffer.handle())),
            std::string("tok\0en", 6));

  vomrex::vomrex_data auth(
      vomrex_test_read_property("preference.net.auth-info"));
  EXPECT_EQ(
      Dump(auth.handle()),
      R"({"auth_bits": -1, "auth_buffer": <buffer 6 bytes>, "auth_type": 1})");
  vomrex::vomrex_data report(
      vomrex_get_property("preference.net.disable-force-report"));
  EXPECT_TRUE(report.ToBool());
  EXPECT_EQ(log_.Count("[channel controller] join channel ret = -108, app_id = "
                       "1400, vosket_url = https://127.0.0.1:7002/access, "
                       "vosket-anycast = 127.0.0.13,127.0.0.14, "
                       "new_host_enabled: 0"),
            1u);
}

// An endpoint without fixed addresses still sends the key, empty.
TEST_F(ChannelControllerTest, AnEmptyAnycastListIsSentAsAnEmptyText) {
  utils::NetSettings settings = utils::GetNetSettings();
  settings.voice.production.access_anycast.clear();
  utils::SetNetSettingsForTest(settings);
  Join();
  vomrex::vomrex_data sent(vomrex_test_join_parameters(kTavelinChannel));
  vomrex::vomrex_data sso(vomrex_variant_dict_get(sent.handle(), "sso"));
  EXPECT_EQ(Dump(sso.handle()),
            R"({"vosket-url": "https://127.0.0.1:7002/access", )"
            R"("vosket-anycast": ""})");
}

// The whole route: the transport's answer to the join is raised on the
// library's thread and reaches the controller on the main looper.
TEST_F(ChannelControllerTest, AJoinAnsweredByTheTransportConnects) {
  vomrex::vomrex_data answer(A({D({{"type", I32(2)}, {"state", I32(1)}}),
                                D({{"type", I32(2)}, {"state", I32(2)}})}));
  ASSERT_EQ(vomrex_test_transport_answer("join", 0, answer.handle()), 0);
  ASSERT_TRUE(
      RunOnMainLooper([&] { controller_->SetLatestNetworkFatalError(-12); }));
  EXPECT_EQ(Join(), 0);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"event", "event", "connected"}));
  EXPECT_TRUE(Connected());
  std::vector<ReportedEvent> reports = QualityReports();
  ASSERT_EQ(reports.size(), 1u);
  const utils::ReportParams& p = reports[0].params;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_FALSE(p.at("MV501").empty());
  EXPECT_EQ(p.at("MV501").find_first_not_of("0123456789"), std::string::npos);
  const std::string lifecycle =
      std::to_string(util::applifecycle::GetCurrentAppLifecycleState());
  EXPECT_EQ(p.at("MV502"), lifecycle);
  EXPECT_EQ(p.at("MV503"), lifecycle);
  EXPECT_EQ(p.at("MV504"), "-12");

  // Leaving is the transport's; the state waits for the channel's events.
  ASSERT_EQ(vomrex_test_transport_answer("leave", 0, nullptr), 0);
  EXPECT_EQ(OnMainLooper([&] { return controller_->leave(); }), 0);
  EXPECT_TRUE(Connected());
  EXPECT_EQ(OnMainLooper([&] { return controller_->leave(); }),
            VOMREX_ERR_NOT_FOUND);

  ASSERT_EQ(vomrex_test_transport_answer("join", -7, nullptr), 0);
  EXPECT_EQ(Join(), -7);
  // A join the library refused at once leaves nothing under way.
  EXPECT_TRUE(OnMainLooper([&] { return controller_->IsChannelStopped(); }));
}

// The report gives the application's state at the join and at the
// connection.
TEST_F(ChannelControllerTest, TheReportCarriesTheLifecycleAtJoinAndAtConnect) {
  util::applifecycle::InitializeAppLifecycleManager();
  util::applifecycle::ReportAppResume();
  Join();
  util::applifecycle::ReportAppPause();
  Channel(D({{"type", I32(2)}, {"state", I32(2)}}));
  Deliver();
  util::applifecycle::ReportAppResume();
  std::vector<ReportedEvent> reports = QualityReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV502"), "1");  // foreground
  EXPECT_EQ(reports[0].params.at("MV503"), "2");  // background
  EXPECT_EQ(reports[0].params.at("MV504"), "0");
}

// Channel events after one join: what the state, the report and the two
// callbacks make of them. "event" marks the later listener's turn, so an
// entry before it ran inside the event and one after it was posted.
TEST_F(ChannelControllerTest, ChannelEventsDriveStateReportAndCallbacks) {
  const struct {
    const char* what;
    std::vector<vomrex_variant_t*> events;
    std::vector<std::string> seen;
    size_t reports;
    bool connected;
    // Given up on: only a new join brings it back.
    bool stopped;
  } cases[] = {
      {"two connected updates: one report, two callbacks",
       {D({{"type", I32(2)}, {"state", I32(2)}}),
        D({{"type", I32(2)}, {"state", I32(2)}})},
       {"event", "connected", "event", "connected"},
       1,
       true,
       false},
      {"removed while connected counts as connected",
       {D({{"type", I32(3)}, {"state", I32(2)}})},
       {"event", "connected"},
       1,
       true,
       false},
      {"any other state is not connected",
       {D({{"type", I32(2)}, {"state", I32(2)}}),
        D({{"type", I32(2)}, {"state", I32(5)}})},
       {"event", "connected", "event"},
       1,
       false,
       false},
      {"an update without a state is state 0",
       {D({{"type", I32(2)}, {"state", I32(2)}}), D({{"type", I32(2)}})},
       {"event", "connected", "event"},
       1,
       false,
       true},
      {"connected again without a new join: no second report",
       {D({{"type", I32(2)}, {"state", I32(2)}}),
        D({{"type", I32(3)}, {"state", I32(0)}}),
        D({{"type", I32(2)}, {"state", I32(2)}})},
       {"event", "connected", "event", "event", "connected"},
       1,
       true,
       false},
      {"ended by the service (removed, idle): stopped",
       {D({{"type", I32(2)}, {"state", I32(2)}}),
        D({{"type", I32(3)}, {"state", I32(0)}})},
       {"event", "connected", "event"},
       1,
       false,
       true},
      {"refused (idle) before it connected: stopped",
       {D({{"type", I32(2)}, {"state", I32(1)}}),
        D({{"type", I32(2)}, {"state", I32(0)}})},
       {"event", "event"},
       0,
       false,
       true},
      {"the library's own rejoin is not stopped",
       {D({{"type", I32(2)}, {"state", I32(2)}}),
        D({{"type", I32(2)}, {"state", I32(1)}})},
       {"event", "connected", "event"},
       1,
       false,
       false},
      {"the reconnect request runs inside the event",
       {D({{"type", I32(4)}, {"name", S("reconnect")}})},
       {"reconnect", "event"},
       0,
       false,
       false},
      {"names that only look like it do nothing",
       {D({{"type", I32(4)}, {"name", S("Reconnect")}}),
        D({{"type", I32(4)}, {"name", I32(1)}}), D({{"type", I32(4)}})},
       {"event", "event", "event"},
       0,
       false,
       false},
      {"other types do nothing",
       {D({{"type", I32(1)}, {"state", I32(2)}}),
        D({{"type", I32(9)}, {"state", I32(2)}})},
       {"event", "event"},
       0,
       false,
       false},
  };
  // Every join taken: a join under way is not stopped.
  ASSERT_EQ(vomrex_test_transport_answer("join", 0, nullptr), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(ReportMutex());
      ReportJournal().clear();
    }
    ASSERT_TRUE(RunOnMainLooper([&] {
      seen_.clear();
      // Back to the state of a fresh controller.
      vomrex::vomrex_data reset(D({{"type", I32(2)}, {"state", I32(0)}}));
      controller_->OnChannelEvent(reset);
    }));
    Deliver();
    EXPECT_TRUE(OnMainLooper([&] { return controller_->IsChannelStopped(); }));
    ASSERT_EQ(Join(), 0);
    EXPECT_FALSE(OnMainLooper([&] { return controller_->IsChannelStopped(); }));
    // One at a time: a callback posted by one event runs before the next.
    for (vomrex_variant_t* event : c.events) {
      Channel(event);
      Deliver();
    }
    EXPECT_EQ(Seen(), c.seen);
    EXPECT_EQ(QualityReports().size(), c.reports);
    EXPECT_EQ(Connected(), c.connected);
    EXPECT_EQ(OnMainLooper([&] { return controller_->IsChannelStopped(); }),
              c.stopped);
  }
}

// Without callbacks the requests are dropped.
TEST_F(ChannelControllerTest, WithoutCallbacksNothingIsCalled) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    controller_->SetChannelConnectedCallback(nullptr);
    controller_->SetReconnectCallback(nullptr);
  }));
  Channel(D({{"type", I32(2)}, {"state", I32(2)}}));
  Deliver();
  Channel(D({{"type", I32(4)}, {"name", S("reconnect")}}));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"event", "event"}));
  EXPECT_TRUE(Connected());
}

TEST_F(ChannelControllerTest, ReconnectAsksTheLibraryToRejoin) {
  EXPECT_EQ(OnMainLooper([&] { return controller_->Reconnect(); }), 0);
  vomrex::vomrex_data value(
      vomrex_test_read_property("channel.tavelin-channel.session.reconnect"));
  EXPECT_EQ(Dump(value.handle()), "true");
  EXPECT_EQ(log_.Count("[channel controller] reconnect ret = 0"), 1u);
}

}  // namespace
}  // namespace kevda::av
