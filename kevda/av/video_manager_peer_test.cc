// The video manager over the network: the library joined to the test voice
// service with a settings file of the case's own that gives it a
// test-pattern camera, so that the stream's states are the voice service's
// (the stream runs once its first frames arrive). The connect timer runs on
// the manual clock.
#include "kevda/av/video_manager.h"
#include "vomrex/vomrex_test_hooks.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/video_manager_for_test.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace video_manager_peer_test {
namespace {

using base::json::JsonValue;
using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using ::test::VoicePeer;
using namespace test;  // NOLINT: the fixture's builders

constexpr uint64_t kIdentifier = 0x100000011ull;
constexpr uint64_t kWaitMs = 20000;
constexpr char kCamera[] = "Test Camera";

std::string Stored(const std::string& path) {
  vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
  return Dump(value.handle());
}

// Writes down every notification; main looper only.
class Recorder : public VideoManagerDelegate {
 public:
  void OnConnectStatusChanged(int32_t status, int32_t reason) override {
    calls.push_back("status " + std::to_string(status) + "/" +
                    std::to_string(reason));
  }
  void OnSelectedCameraUpdated(const std::string& camera) override {
    calls.push_back("camera " + camera);
  }
  void OnCameraDeviceUpdated(const std::string& source, bool on) override {
    calls.push_back("device " + source + (on ? " on" : " off"));
  }
  std::vector<std::string> calls;
};

// The channel states the dispatcher handed out; main looper only.
struct ChannelStates : IChannelEventListener {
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

class VideoManagerPeerTest : public AvEventsTest {
 protected:
  VideoManagerPeerTest() : AvEventsTest(/*network=*/true) {}

  static void SetUpTestSuite() {
    certs_ = VoicePeer::TrustedCertificates();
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
    settings_ = voice_->dir().Path("vomrex.conf");
    std::ofstream(settings_)
        << R"({"test-cameras": [{"name": ")" << kCamera << R"("}]})";
    ASSERT_TRUE(RunOnMainLooper([&] {
      // The process's manager, if an earlier case made it, sits this case
      // out.
      if ((process_manager_ = VideoManager::GetInstanceIfExists()))
        Leave(process_manager_.get());
      ChannelEventDispatcher::GetInstance()->AddListener(&channel_);
    }));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      if (manager_)
        manager_->set_delegate(nullptr);
      manager_.reset();
      ChannelEventDispatcher::GetInstance()->RemoveListener(&channel_);
      if (process_manager_) {
        ChannelEventDispatcher::GetInstance()->AddListener(
            process_manager_.get());
        StreamEventDispatcher::GetInstance()->AddListener(
            process_manager_.get());
        DeviceEventDispatcher::GetInstance()->AddListener(
            process_manager_.get());
      }
    }));
    AvEventsTest::TearDown();
  }

  static void Leave(VideoManager* manager) {
    ChannelEventDispatcher::GetInstance()->RemoveListener(manager);
    StreamEventDispatcher::GetInstance()->RemoveListener(manager);
    DeviceEventDispatcher::GetInstance()->RemoveListener(manager);
  }

  // Joins the call's channel with the settings file, waits until it is
  // connected and the camera is there, and makes the manager, whose stream
  // the service then has.
  void JoinAndMake() {
    const std::string url =
        "https://voice.test:" + std::to_string(peer_->port()) + "/v";
    const std::string auth = VoicePeer::AuthBuffer(kIdentifier);
    vomrex::vomrex_data parameters(
        D({{"role", S("user")},
           {"tolvik-config", S(settings_.c_str())},
           {"appid", U32(7)},
           {"identifier", vomrex_variant_uint64_alloc(kIdentifier)},
           {"relation_id", U32(5)},
           {"auth_info",
            D({{"auth_bits", I32(-1)},
               {"auth_buffer",
                vomrex_variant_buf_owned_alloc(
                    auth.data(), static_cast<uint32_t>(auth.size()))}})},
           {"auth_type", I32(1)},
           {"sso", D({{"vosket-url", S(url.c_str())},
                      {"vosket-anycast", S("127.0.0.1")}})}}));
    ASSERT_EQ(vomrex_join_channel(kTavelinChannel, parameters.handle()), 0);
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return !channel_.states.empty() && channel_.states.back() == 2; },
        kWaitMs));
    ASSERT_TRUE(WaitUntil(
        [] {
          return Stored("device.camera") ==
                 std::string(R"([")") + kCamera + R"("])";
        },
        kWaitMs))
        << Stored("device.camera");
    ASSERT_TRUE(RunOnMainLooper([&] {
      manager_ = VideoManagerTestPeer::Create();
      manager_->set_delegate(&recorder_);
    }));
    ASSERT_FALSE(AddedStream()["ssrc"].IsNull());
  }

  // The client's stream.add of the video stream as the service read it.
  JsonValue AddedStream() const {
    JsonValue found;
    WaitUntil(
        [&] {
          for (JsonValue& m : peer_->Received("stream.add")) {
            if (m["message"]["id"].AsString() == kAiVideoStreamId) {
              found = m["message"];
              return true;
            }
          }
          return false;
        },
        kWaitMs);
    return found;
  }

  // The service's report of the video stream.
  JsonValue VideoReport() const {
    JsonValue answer = peer_->Command(R"({"cmd": "report"})");
    const JsonValue& sessions = answer["sessions"];
    for (size_t s = sessions.Size(); s-- > 0;) {
      const JsonValue& streams = sessions[s]["streams_in"];
      for (size_t i = 0; i < streams.Size(); ++i) {
        if (streams[i]["id"].AsString() == kAiVideoStreamId)
          return streams[i];
      }
    }
    return JsonValue();
  }

  // The stream's on and off switches as the service heard them, in order.
  std::vector<bool> Switches() const {
    std::vector<bool> switches;
    for (JsonValue& m : peer_->Received("stream.enable")) {
      if (m["message"]["id"].AsString() == kAiVideoStreamId)
        switches.push_back(m["message"]["enabled"].AsBoolean());
    }
    return switches;
  }

  bool Heard(const std::string& call) {
    const bool heard = WaitUntilOnMainLooper(
        [&] {
          return std::find(recorder_.calls.begin(), recorder_.calls.end(),
                           call) != recorder_.calls.end();
        },
        kWaitMs);
    if (!heard) {
      ADD_FAILURE() << "not heard: " << call << "; heard: "
                    << ::testing::PrintToString(
                           OnMainLooper([&] { return recorder_.calls; }));
    }
    return heard;
  }
  std::vector<std::string> Statuses() {
    return OnMainLooper([&] {
      std::vector<std::string> statuses;
      for (const std::string& call : recorder_.calls) {
        if (call.rfind("status ", 0) == 0)
          statuses.push_back(call);
      }
      return statuses;
    });
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  // Installed after the fixture's loopers started, gone before they stop.
  ManualClock clock_;
  std::unique_ptr<VoicePeerCase> voice_;
  VoicePeer* peer_ = nullptr;
  std::string settings_;
  ChannelStates channel_;                  // main looper
  Recorder recorder_;                      // main looper
  std::shared_ptr<VideoManager> manager_;  // main looper
  std::shared_ptr<VideoManager> process_manager_;
};

// Switched on with its camera, the stream connects once the service
// receives frames; the service's removal of the stream ends it.
TEST_F(VideoManagerPeerTest, SwitchingOnConnectsOnceTheServiceGetsFrames) {
  JoinAndMake();
  EXPECT_EQ(AddedStream()["type"].AsInteger(), 2);
  ASSERT_EQ(OnMainLooper([&] { return manager_->UpdateFrontCamera(false); }),
            0);
  ASSERT_EQ(OnMainLooper([&] { return manager_->SetVideoOn(true); }), 0);
  ASSERT_TRUE(Heard("status 2/0"));
  EXPECT_TRUE(OnMainLooper([&] { return manager_->IsVideoStreamConnected(); }));
  ASSERT_TRUE(Heard(std::string("device ") + kCamera + " on"));
  // The service has the camera's packets (what it makes of them is the
  // layer's and the service's own tests' to say).
  EXPECT_TRUE(WaitUntil(
      [&] { return VideoReport()["packets"].AsInteger() > 0; }, kWaitMs))
      << VideoReport().ToCompactString();
  // Connected, the time-out has nothing left to do.
  clock_.Advance(std::chrono::milliseconds(20000));
  Deliver();

  // The service's word that the stream is gone.
  ASSERT_TRUE(peer_->Ok(
      std::string(R"({"cmd": "send", "message": {"op": "stream.removed", )") +
      R"("id": ")" + kAiVideoStreamId + R"("}})"));
  ASSERT_TRUE(Heard("status 0/-3"));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"status 1/0", "status 2/0",
                                                  "status 0/-3"}));
  EXPECT_FALSE(
      OnMainLooper([&] { return manager_->IsVideoStreamConnected(); }));
}

// Without a camera the stream sends nothing, so the service never reports
// it running: after 10 s the manager switches it off and says so.
TEST_F(VideoManagerPeerTest, WithoutFramesTheConnectTimeOutEndsIt) {
  JoinAndMake();
  ASSERT_EQ(OnMainLooper([&] { return manager_->SetVideoOn(true); }), 0);
  ASSERT_TRUE(Heard("status 1/0"));
  Deliver();
  clock_.Advance(std::chrono::milliseconds(9999));
  Deliver();
  EXPECT_EQ(Statuses(), std::vector<std::string>{"status 1/0"});
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(Heard("status 0/-1"));
  EXPECT_EQ(Stored("stream.ai-video-stream.enabled"), R"({"enabled": false})");
  // The service heard the stream switched on and then off again (a loaded
  // machine may let the library say "on" more than once).
  std::vector<bool> switches;
  EXPECT_TRUE(WaitUntil(
      [&] {
        switches = Switches();
        return switches.size() >= 2 && switches.front() && !switches.back();
      },
      kWaitMs))
      << ::testing::PrintToString(switches);
}

// Switched on and off again in one go, before the library's network thread
// has sent either: the service still hears the stream go on, then off.
TEST_F(VideoManagerPeerTest, AnOnAndAnOffInOneGoBothReachTheService) {
  JoinAndMake();
  ASSERT_TRUE(RunOnMainLooper([&] {
    EXPECT_EQ(manager_->SetVideoOn(true), 0);
    EXPECT_EQ(manager_->SetVideoOn(false), 0);
  }));
  std::vector<bool> switches;
  EXPECT_TRUE(WaitUntil(
      [&] {
        switches = Switches();
        return switches.size() >= 2;
      },
      kWaitMs));
  EXPECT_EQ(switches, (std::vector<bool>{true, false}));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"status 1/0", "status 0/0"}));
}

}  // namespace
}  // namespace video_manager_peer_test
}  // namespace kevda::av
