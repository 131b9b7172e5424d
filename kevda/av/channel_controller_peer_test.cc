// The channel controller over the library's real control leg, against the
// test voice service on 127.0.0.1: kevda's main looper on a thread of its
// own, the voice endpoints read from a deployment's settings file, the
// service's certificate trusted as a private deployment's CA would be.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/network_event_handler.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "kevda/util/net_settings.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::av {
namespace {

using base::json::JsonValue;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using ::test::VoicePeer;
using namespace test;  // NOLINT: the fixture and its report journal

// Above 2^32: the wire carries it whole and its low half (5) as the
// relation id.
constexpr uint64_t kIdentifier = 0x100000005ull;
constexpr uint64_t kWaitMs = 20000;

size_t Base64Length(size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// What the network fan-out told one listener. It also does what the call
// media service does with a fatal error: hands it to the controller for the
// next join report.
struct NetworkRecorder : INetworkEventListener {
  void OnNetworkStateChanged(bool broken, uint32_t state) override {
    states.emplace_back(broken, state);
  }
  void OnNetworkFatalError(uint32_t err) override {
    fatal_errors.push_back(err);
    if (controller != nullptr)
      controller->SetLatestNetworkFatalError(static_cast<int32_t>(err));
  }
  std::vector<std::pair<bool, uint32_t>> states;
  std::vector<uint32_t> fatal_errors;
  ChannelController* controller = nullptr;
};

// The channel states the dispatcher handed out, heard after the controller.
struct StateRecorder : IChannelEventListener {
  void OnChannelEvent(vomrex::vomrex_data& event) override {
    const int32_t type =
        vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), "type"))
            .ToInt32();
    if (type == 2 || type == 3) {
      states.push_back(
          vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), "state"))
              .ToInt32());
    }
  }
  std::vector<int32_t> states;
};

class ChannelControllerPeerTest : public AvEventsTest {
 protected:
  ChannelControllerPeerTest() : AvEventsTest(/*network=*/true) {}

  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    AvEventsTest::SetUp();
    voice_ = std::make_unique<VoicePeerCase>(*certs_);
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();

    ASSERT_TRUE(RunOnMainLooper([&] {
      controller_ = std::make_shared<ChannelController>();
      controller_->SetChannelConnectedCallback([this] { ++connected_; });
      controller_->SetReconnectCallback([this] { ++reconnects_; });
      network_events_.controller = controller_.get();
      NetworkEventHandler::GetInstance()->AddListener(&network_events_);
      ChannelEventDispatcher::GetInstance()->AddListener(&states_);
    }));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      NetworkEventHandler::GetInstance()->RemoveListener(&network_events_);
      ChannelEventDispatcher::GetInstance()->RemoveListener(&states_);
      network_events_.controller = nullptr;
      controller_.reset();
    }));
    AvEventsTest::TearDown();
  }

  int32_t Join(const std::string& auth) {
    return OnMainLooper([&] {
      ChannelJoinInfo info;
      info.appid = 1400;
      info.identifier = kIdentifier;
      info.auth.buffer = auth;
      info.config_path = "/cfg/tolvik.json";
      return controller_->Join(info);
    });
  }

  // Waits until `condition` holds on the main looper.
  static bool OnMain(const std::function<bool()>& condition) {
    return WaitUntilOnMainLooper(condition, kWaitMs);
  }

  bool ConnectedTimes(int times) {
    return OnMain([&] {
      return connected_ >= times && controller_->IsChannelConnected();
    });
  }

  std::vector<int32_t> States() {
    return OnMainLooper([&] { return states_.states; });
  }

  std::vector<ReportedEvent> QualityReports() {
    std::vector<ReportedEvent> quality;
    for (ReportedEvent& r : Reports()) {
      if (r.type == 1 && r.code == "av_channel_quality")
        quality.push_back(std::move(r));
    }
    return quality;
  }

  bool PeerGot(const std::string& op, size_t count = 1) {
    return WaitUntil([&] { return peer_->Received(op).size() >= count; },
                     kWaitMs);
  }

  bool PeerRecorded(const std::string& event, size_t count = 1) {
    return WaitUntil([&] { return peer_->Entries(event).size() >= count; },
                     kWaitMs);
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  std::unique_ptr<VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  std::shared_ptr<ChannelController> controller_;
  // Main looper.
  int connected_ = 0;
  int reconnects_ = 0;
  int32_t reconnect_rc_ = -1;
  NetworkRecorder network_events_;
  StateRecorder states_;
};

TEST_F(ChannelControllerPeerTest, TheRightSignatureConnectsAndReportsEachJoin) {
  const std::string auth = VoicePeer::AuthBuffer(kIdentifier);
  ASSERT_EQ(Join(auth), 0);
  ASSERT_TRUE(ConnectedTimes(1));

  // The join as the service read it: the account, the authentication (the
  // record keeps its length), the start's product, at the path of the
  // settings' URL.
  ASSERT_TRUE(PeerGot("join"));
  const JsonValue join = peer_->Received("join")[0]["message"];
  EXPECT_EQ(join["channel"].AsString(), kTavelinChannel);
  EXPECT_EQ(join["role"].AsString(), "user");
  EXPECT_EQ(join["appid"].AsInteger(), 1400);
  EXPECT_EQ(join["identifier"].AsString(), std::to_string(kIdentifier));
  EXPECT_EQ(join["relation_id"].AsInteger(), 5);
  EXPECT_EQ(join["auth"]["type"].AsInteger(), 1);
  EXPECT_EQ(join["auth"]["bits"].AsInteger(), -1);
  EXPECT_EQ(join["auth"]["buffer_len"].AsUInt64(), Base64Length(auth.size()));
  EXPECT_EQ(join["product_id"].AsString(), "TV_Product_App");
  ASSERT_EQ(peer_->Entries("auth").size(), 1u);
  EXPECT_TRUE(peer_->Entries("auth")[0]["ok"].AsBoolean());
  ASSERT_EQ(peer_->Entries("upgrade").size(), 1u);
  EXPECT_EQ(peer_->Entries("upgrade")[0]["path"].AsString(), "/v1/channel");

  // Leaving is the library's: the state follows its removal event.
  EXPECT_EQ(OnMainLooper([&] { return controller_->leave(); }), 0);
  ASSERT_TRUE(OnMain([&] { return !controller_->IsChannelConnected(); }));
  EXPECT_TRUE(PeerGot("leave"));

  // One report for the join, whatever followed it, and one more for the
  // next join.
  std::vector<ReportedEvent> reports = QualityReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV504"), "0");
  EXPECT_EQ(reports[0].params.at("MV501").find_first_not_of("0123456789"),
            std::string::npos);
  ASSERT_EQ(Join(VoicePeer::AuthBuffer(kIdentifier)), 0);
  ASSERT_TRUE(ConnectedTimes(2));
  ASSERT_TRUE(PeerRecorded("session", 2));
  EXPECT_EQ(QualityReports().size(), 2u);
  EXPECT_EQ(States(), (std::vector<int32_t>{2, 0, 2}));
  EXPECT_TRUE(
      OnMainLooper([&] { return network_events_.fatal_errors.empty(); }));
}

TEST_F(ChannelControllerPeerTest, AWrongSignatureNeverConnectsAndIsFatal) {
  ASSERT_EQ(Join(VoicePeer::AuthBuffer(kIdentifier, "another key")), 0);
  ASSERT_TRUE(OnMain([&] { return !network_events_.fatal_errors.empty(); }));
  EXPECT_EQ(OnMainLooper([&] { return network_events_.GetLatestFatalError(); }),
            401u);
  // The service closes after its refusal; that close is the same failure.
  ASSERT_TRUE(PeerRecorded("connection_end"));
  Deliver();
  EXPECT_EQ(OnMainLooper([&] { return network_events_.fatal_errors; }),
            std::vector<uint32_t>{401});
  const std::vector<int32_t> states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), 2), 0);
  EXPECT_EQ(OnMainLooper([&] { return connected_; }), 0);
  EXPECT_TRUE(QualityReports().empty());
  EXPECT_EQ(peer_->Entries("auth").size(), 1u);

  // A join with fresh authentication connects, and its report carries the
  // error the fan-out passed on.
  ASSERT_EQ(Join(VoicePeer::AuthBuffer(kIdentifier)), 0);
  ASSERT_TRUE(ConnectedTimes(1));
  std::vector<ReportedEvent> reports = QualityReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV504"), "401");
}

// The service wants fresh authentication: the controller passes the request
// up once, and what the media service answers with (the new authentication,
// then a reconnect) rejoins on the same connection.
TEST_F(ChannelControllerPeerTest,
       TheServersReconnectRequestReachesTheCallback) {
  ASSERT_TRUE(RunOnMainLooper([&] {
    controller_->SetReconnectCallback([this] {
      ++reconnects_;
      ChannelAuthInfo fresh;
      fresh.buffer = VoicePeer::AuthBuffer(kIdentifier);
      controller_->SetAuthInfo(fresh);
      reconnect_rc_ = controller_->Reconnect();
    });
  }));
  ASSERT_EQ(Join(VoicePeer::AuthBuffer(kIdentifier)), 0);
  ASSERT_TRUE(ConnectedTimes(1));

  ASSERT_TRUE(peer_->Ok(R"({"cmd": "reconnect", "reason": "stale"})"));
  ASSERT_TRUE(OnMain([&] { return reconnects_ >= 1; }));
  ASSERT_TRUE(PeerGot("rejoin"));
  ASSERT_TRUE(ConnectedTimes(2));
  Deliver();
  EXPECT_EQ(OnMainLooper([&] { return reconnects_; }), 1);
  EXPECT_EQ(OnMainLooper([&] { return reconnect_rc_; }), 0);
  const JsonValue rejoin = peer_->Received("rejoin")[0]["message"];
  EXPECT_EQ(rejoin["auth"]["type"].AsInteger(), 1);
  EXPECT_EQ(rejoin["auth"]["bits"].AsInteger(), -1);
  ASSERT_EQ(peer_->Entries("auth").size(), 2u);
  EXPECT_TRUE(peer_->Entries("auth")[1]["ok"].AsBoolean());
  EXPECT_EQ(peer_->Entries("session").size(), 1u);
  EXPECT_EQ(peer_->Entries("upgrade").size(), 1u);
  // A rejoin is no new join.
  EXPECT_EQ(QualityReports().size(), 1u);
  EXPECT_TRUE(OnMainLooper([&] { return network_events_.states.empty(); }));
}

TEST_F(ChannelControllerPeerTest, ADroppedSessionIsBrokenThenRestored) {
  ASSERT_EQ(Join(VoicePeer::AuthBuffer(kIdentifier)), 0);
  ASSERT_TRUE(ConnectedTimes(1));

  ASSERT_TRUE(peer_->Ok(R"({"cmd": "drop"})"));
  ASSERT_TRUE(OnMain([&] { return network_events_.states.size() >= 2; }));
  ASSERT_TRUE(ConnectedTimes(2));
  Deliver();
  const std::vector<std::pair<bool, uint32_t>> broken_then_restored = {
      {true, 1}, {false, 0}};
  EXPECT_EQ(OnMainLooper([&] { return network_events_.states; }),
            broken_then_restored);
  // Connecting while broken, connected again in a new session.
  EXPECT_EQ(States(), (std::vector<int32_t>{2, 1, 2}));
  EXPECT_EQ(peer_->Entries("session").size(), 2u);
  EXPECT_EQ(OnMainLooper([&] { return reconnects_; }), 0);
  EXPECT_EQ(QualityReports().size(), 1u);
  EXPECT_TRUE(
      OnMainLooper([&] { return network_events_.fatal_errors.empty(); }));
}

}  // namespace
}  // namespace kevda::av
