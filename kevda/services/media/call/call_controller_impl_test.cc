// The call controller on kevda's runtime, with the audio/video layer over the
// network to the test voice service on 127.0.0.1: the channel joined by the
// real channel controller, the real call handler and audio controller, the
// main looper on a thread of its own, and the manual clock for the
// controller's timers.
#include "kevda/services/media/call/call_controller_impl.h"
#include "vomrex/vomrex_test_hooks.h"

#include <algorithm>
#include <chrono>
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
#include "base/threading/future.h"
#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/av/audio_manager.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/call_audio_control.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/media/audio/audio_controller_impl.h"
#include "kevda/services/media/audio_control_delegate.h"
#include "kevda/services/media/call/call_command_frame.h"
#include "kevda/services/media/channel_state_delegate.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/crypto/crypto.h"
#include "util/crypto/digest.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace call_controller_impl_test {
namespace {

using base::json::JsonValue;
using base::threading::test::ManualClock;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using std::chrono::milliseconds;

constexpr uint64_t kIdentifier = 4242;
constexpr uint64_t kWaitMs = 20000;
constexpr char kUserId[] = "user-1";

// "ARTC", a length field of `length` (the text's own when negative), the
// text.
std::string Frame(const std::string& json, int64_t length = -1) {
  const uint32_t n = static_cast<uint32_t>(
      length < 0 ? static_cast<int64_t>(json.size()) : length);
  std::string out = "ARTC";
  out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
          static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + json;
}

// A sequenced command of the server's.
std::string ServerCommand(const std::string& intent, int seq, int cmd_id) {
  return R"({"intent":")" + intent + R"(","data":{"seq":")" +
         std::to_string(seq) + R"(","cmdId":)" + std::to_string(cmd_id) +
         R"(,"text":"words of the server"}})";
}

JsonValue ParseJson(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text.data(), text.size());
  return value;
}

// The JSON of a frame the controller sent.
JsonValue Unframed(const std::string& frame) {
  std::string_view json;
  EXPECT_EQ(ParseCallCommandFrame(frame, &json), CallCommandFrameError::kNone);
  return ParseJson(std::string(json));
}

// The channel side of the media service: the real channel controller, and
// a join promise completed when that controller reports the channel
// connected. Main looper only.
class ChannelState : public ChannelStateDelegate {
 public:
  explicit ChannelState(std::shared_ptr<av::ChannelController> controller)
      : controller_(std::move(controller)) {
    controller_->SetChannelConnectedCallback([this] {
      ++connected_reports;
      if (promise_)
        std::exchange(promise_, nullptr)->SetValue(true);
    });
  }
  ~ChannelState() override { controller_->SetChannelConnectedCallback({}); }

  bool IsChannelConnected() override {
    return controller_->IsChannelConnected();
  }
  bool ReconnectIfNeeded() override { return true; }
  base::threading::Future<bool> JoinChannelIfNeeded() override {
    auto promise = base::future::FutureClient<bool>::Create();
    if (IsChannelConnected()) {
      promise->SetValue(true);
      return promise->GetFuture();
    }
    // The earlier waiter's promise goes and never completes.
    promise_ = promise;
    return promise->GetFuture();
  }
  void ResetJoinChannelFuture() override {
    ++resets;
    promise_.reset();
  }

  int connected_reports = 0;
  int resets = 0;

 private:
  std::shared_ptr<av::ChannelController> controller_;
  std::shared_ptr<base::future::FutureClient<bool>> promise_;
};

// The audio side as the call controller reaches it: the real audio
// controller, with the intents and stream switches it was given written
// down. Main looper only.
class AudioSide final : public AudioControlDelegate {
 public:
  explicit AudioSide(std::shared_ptr<AudioControllerImpl> real)
      : real_(std::move(real)) {}
  ~AudioSide() = default;

  int32_t EnableAudioStream(bool enable) override {
    calls.push_back(std::string("stream ") + (enable ? "on" : "off"));
    return real_->EnableAudioStream(enable);
  }
  int32_t MuteAudioInStream(bool mute) override {
    calls.push_back(std::string("mute ") + (mute ? "on" : "off"));
    return real_->MuteAudioInStream(mute);
  }
  int32_t HandleServerIntent(const std::string& intent,
                             const base::variant::Variant& data,
                             int32_t seq,
                             int32_t command_id) override {
    intents.push_back(intent);
    return real_->HandleServerIntent(intent, data, seq, command_id);
  }
  int32_t FlushPlayer() override { return real_->FlushPlayer(); }
  int32_t PauseAudioPlay(bool pause) override {
    return real_->PauseAudioPlay(pause);
  }
  bool IsPlayerMode() override { return real_->IsPlayerMode(); }
  bool IsPlayerRunning() override { return real_->IsPlayerRunning(); }

  std::vector<std::string> calls;
  std::vector<std::string> intents;

 private:
  std::shared_ptr<AudioControllerImpl> real_;
};

// What the controller told its delegate. Main looper only.
class Recorder : public CallControllerDelegate {
 public:
  void OnCallIntent(int32_t intent_type,
                    const base::variant::Variant& /*data*/) override {
    Note("intent " + std::to_string(intent_type));
  }
  void OnServerMessageReceive(const std::string& message) override {
    received.push_back(message);
  }
  void OnSendMessage(const std::string& message) override {
    sent.push_back(message);
  }
  void OnConnectStatusChange(int32_t status, int32_t code) override {
    Note("status " + std::to_string(status) + "/" + std::to_string(code));
  }
  void OnCallError(int32_t, int32_t, int32_t, const std::string&) override {
    Note("error");
  }
  void OnChannelConnected() override { Note("channel"); }
  void OnServerHello() override { Note("hello"); }
  void OnSelfNetworkInfo(bool broken, uint32_t state) override {
    Note("network " + std::to_string(broken) + "/" + std::to_string(state));
  }
  // The layer says these as its streams come and go, beside the call's
  // own sequence: kept apart from it.
  void OnVosketTransState(const CallVosketTransState& state) override {
    all_on_main = all_on_main && checker_.IsOnLooper();
    trans.push_back(std::to_string(state.type) + " " + state.id + " " +
                    (state.connected ? "up" : "lost") + " " +
                    std::to_string(state.err_code));
  }

  // The sent frames of `intent`.
  std::vector<std::string> Sent(const std::string& intent) const {
    std::vector<std::string> out;
    for (const std::string& frame : sent) {
      if (Unframed(frame)["intent"].AsString() == intent)
        out.push_back(frame);
    }
    return out;
  }

  std::vector<std::string> calls;
  std::vector<std::string> sent;
  std::vector<std::string> received;
  std::vector<std::string> trans;
  bool all_on_main = true;

 private:
  void Note(std::string call) {
    all_on_main = all_on_main && checker_.IsOnLooper();
    calls.push_back(std::move(call));
  }
  base::threading::LooperChecker checker_{"call controller recorder"};
};

CallConfig Config(const std::string& cms_id = "cms-7") {
  CallConfig c;
  c.trace_id = "trace-1";
  c.agent_id = "agent-1";
  c.tone_id = "tone-1";
  c.voice_interrupt = "1";
  c.cms_id = cms_id;
  return c;
}

class CallControllerImplTest : public av::test::AvEventsTest {
 protected:
  CallControllerImplTest() : AvEventsTest(/*network=*/true) {}

  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(certs_, nullptr);
    AvEventsTest::SetUp();
    kevda::test::StartRuntimeForTest(log_);
    base::variant::Variant login(base::variant::kVariantTypeMap);
    login["user_id"] = kUserId;
    login["token"] = "token-never-recorded";
    login["status"] = 2;
    PlatformLoginSucceeded(login);
    voice_ = std::make_unique<av::test::VoicePeerCase>(*certs_);
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();
    ASSERT_TRUE(RunOnMainLooper([&] {
      // The audio manager is made once per process; each case puts it into
      // its own dispatchers and takes it out again.
      auto manager = av::AudioManager::GetInstance();
      av::StreamEventDispatcher::GetInstance()->AddListener(manager.get());
      av::DeviceEventDispatcher::GetInstance()->AddListener(manager.get());
      channel_ = std::make_shared<av::ChannelController>();
      channel_state_ = std::make_shared<ChannelState>(channel_);
      // Made before the join, as the media service makes it.
      controller_ = std::make_shared<CallControllerImpl>();
      controller_->SetDelegate(&recorder_);
      controller_->SetChannelStateDelegate(channel_state_);
    }));
    MakeAudio(/*player_mode=*/false);
  }

  void TearDown() override {
    if (peer_)
      peer_->Ok(R"({"cmd": "hold_joins", "on": false})");
    Deliver();
    EXPECT_TRUE(OnMainLooper([&] { return recorder_.all_on_main; }));
    EXPECT_TRUE(RunOnMainLooper([&] {
      if (controller_)
        controller_->SetDelegate(nullptr);
      controller_.reset();
      audio_side_.reset();
      audio_.reset();
      channel_state_.reset();
      channel_.reset();
      auto manager = av::AudioManager::GetInstance();
      av::StreamEventDispatcher::GetInstance()->RemoveListener(manager.get());
      av::DeviceEventDispatcher::GetInstance()->RemoveListener(manager.get());
    }));
    PlatformLogout();
    AvEventsTest::TearDown();
    Runtime::ShutdownRuntime();
  }

  // A new audio controller of the mode, given to the call controller.
  void MakeAudio(bool player_mode) {
    adapters_.config->Set(kPlayerModeSwitchKey, player_mode);
    ASSERT_TRUE(RunOnMainLooper([&] {
      audio_side_.reset();
      audio_.reset();
      audio_ = AudioControllerImpl::Create();
      audio_side_ = std::make_shared<AudioSide>(audio_);
      controller_->SetAudioControlDelegate(audio_side_);
      EXPECT_EQ(audio_side_->IsPlayerMode(), player_mode);
    }));
  }

  // Starts the join; with `wait`, until the channel is connected and the
  // service's reply stream of the control stream is known.
  void Join(bool wait = true) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      av::ChannelJoinInfo info;
      info.appid = 1400;
      info.identifier = kIdentifier;
      info.auth.buffer = ::test::VoicePeer::AuthBuffer(kIdentifier);
      info.config_path = "/cfg/tolvik.json";
      EXPECT_EQ(channel_->Join(info), 0);
    }));
    if (wait)
      WaitJoined();
  }
  void WaitJoined() {
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] { return channel_state_->connected_reports > 0; }, kWaitMs));
    ASSERT_TRUE(WaitUntilOnMainLooper(
        [&] {
          return log_.Count(
                     "[call_handler] ctrl recv added: "
                     "ai-ctrl-stream-recv-1") > 0;
        },
        kWaitMs));
  }
  void HoldJoins(bool on) {
    ASSERT_TRUE(peer_->Ok(std::string(R"({"cmd": "hold_joins", "on": )") +
                          (on ? "true" : "false") + "}"));
  }
  // Joined and connected.
  void Connected() {
    Join();
    ASSERT_EQ(OnMainLooper([&] { return controller_->Connect(Config()); }), 0);
    ASSERT_TRUE(Heard("status 2/0"));
    // The service's hello connects the call here; the controller tells it
    // in a task of its own after the status, which a case must not take
    // for one of its own calls.
    ASSERT_TRUE(Heard("hello"));
  }

  template <typename F>
  auto On(F&& f) {
    return OnMainLooper(std::forward<F>(f));
  }
  bool Heard(const std::string& call, size_t times = 1) {
    return WaitUntilOnMainLooper(
        [&] {
          return static_cast<size_t>(std::count(recorder_.calls.begin(),
                                                recorder_.calls.end(), call)) >=
                 times;
        },
        kWaitMs);
  }
  size_t Count(const std::string& call) {
    return On([&] {
      return static_cast<size_t>(
          std::count(recorder_.calls.begin(), recorder_.calls.end(), call));
    });
  }
  std::vector<std::string> Calls() {
    return On([&] { return recorder_.calls; });
  }
  std::vector<std::string> SentFrames(const std::string& intent) {
    return On([&] { return recorder_.Sent(intent); });
  }
  // The SHA-256 of every call-control message the service got.
  std::vector<std::string> PeerMessages() const {
    std::vector<std::string> out;
    for (const JsonValue& in : peer_->Entries("ctrl_in")) {
      if (in["type"].AsInteger() == 8)
        out.push_back(in["data_sha256"].AsString());
    }
    return out;
  }
  std::vector<JsonValue> Configures() const {
    std::vector<JsonValue> out;
    for (const JsonValue& in : peer_->Entries("ctrl_in")) {
      if (in["type"].AsInteger() == 0)
        out.push_back(in);
    }
    return out;
  }
  // The service got every one of `frames` (among its messages, in order).
  bool PeerGot(const std::vector<std::string>& frames) const {
    return WaitUntil(
        [&] {
          const std::vector<std::string> got = PeerMessages();
          auto at = got.begin();
          for (const std::string& frame : frames) {
            at = std::find(at, got.end(), util::crypto::Sha256(frame));
            if (at == got.end())
              return false;
            ++at;
          }
          return true;
        },
        kWaitMs);
  }
  // The service sends `data` as a call-control frame's data, unchanged.
  void ServerSends(const std::string& data) {
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "ctrl_message", "data_b64": ")" +
                          util::crypto::Encode64(data) + "\"}"));
  }
  // Waits until the audio side got `intent` `times` times.
  bool AudioGot(const std::string& intent, size_t times = 1) {
    return WaitUntilOnMainLooper(
        [&] {
          return static_cast<size_t>(std::count(audio_side_->intents.begin(),
                                                audio_side_->intents.end(),
                                                intent)) >= times;
        },
        kWaitMs);
  }
  // The level letters of the log lines holding `needle`.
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

  static inline util::file::TempDirForTest* certs_ = nullptr;
  kevda::test::ScopedNetworkAdapters adapters_;
  // Installed after the fixture's loopers started, gone before they stop.
  ManualClock clock_;
  std::unique_ptr<av::test::VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  // Main looper.
  std::shared_ptr<av::ChannelController> channel_;
  std::shared_ptr<ChannelState> channel_state_;
  std::shared_ptr<AudioControllerImpl> audio_;
  std::shared_ptr<AudioSide> audio_side_;
  std::shared_ptr<CallControllerImpl> controller_;
  Recorder recorder_;
};

// Connect against the channel's state: at once when joined, once the join
// is through when not, never when Disconnect came first.
struct ConnectCase {
  const char* what;
  bool joined_first;
  bool disconnect_while_waiting;
  int32_t result;
  bool connects;
};

class CallControllerConnectTest
    : public CallControllerImplTest,
      public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(CallControllerConnectTest, WaitsForTheChannelUnlessDisconnected) {
  const ConnectCase& c = GetParam();
  if (c.joined_first) {
    Join();
  } else {
    HoldJoins(true);
    Join(/*wait=*/false);
    ASSERT_TRUE(WaitUntil([&] { return !peer_->Entries("join_held").empty(); },
                          kWaitMs));
  }
  EXPECT_EQ(On([&] { return controller_->Connect(Config()); }), c.result);
  if (!c.joined_first) {
    EXPECT_EQ(log_.Count("connect, config = "), 0u);
    // A call that waits for the channel is being set up, and says so.
    EXPECT_EQ(On([&] { return controller_->GetCallStatus(); }), 1);
    EXPECT_EQ(Count("status 1/0"), 1u);
    if (c.disconnect_while_waiting) {
      // The call handler was never connected; the call being set up ends,
      // and its end is told.
      EXPECT_EQ(On([&] { return controller_->Disconnect(); }), 0);
      EXPECT_EQ(On([&] { return channel_state_->resets; }), 1);
      EXPECT_EQ(On([&] { return controller_->GetCallStatus(); }), 0);
      EXPECT_EQ(Count("status 0/0"), 1u);
    }
    HoldJoins(false);
    WaitJoined();
  }
  if (c.connects) {
    ASSERT_TRUE(Heard("status 2/0"));
    ASSERT_TRUE(WaitUntil([&] { return !Configures().empty(); }, kWaitMs));
    const JsonValue configure = Configures().front();
    EXPECT_TRUE(configure["verdict"]["ok"].AsBoolean())
        << configure.ToCompactString();
    EXPECT_EQ(configure["verdict"]["callmode"].AsString(), "faec_vad");
    // Only a connect that waited turns the audio stream on.
    const std::vector<std::string> audio =
        On([&] { return audio_side_->calls; });
    EXPECT_EQ(std::count(audio.begin(), audio.end(), "stream on"),
              c.joined_first ? 0 : 1);
    EXPECT_EQ(std::count(audio.begin(), audio.end(), "mute off"), 1);
  } else {
    // The joined channel's report has run; a continuation would have run
    // behind it.
    Deliver();
    EXPECT_EQ(On([&] { return controller_->GetCallStatus(); }), 0);
    EXPECT_TRUE(Configures().empty());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"status 1/0", "status 0/0",
                                                 "channel"}));
  }
  EXPECT_EQ(log_.Count("connect, config = "), c.connects ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    CallControllerConnectTest,
    ::testing::Values(
        ConnectCase{"JoinedAtOnce", true, false, 0, true},
        ConnectCase{"NotJoinedWhenTheJoinIsThrough", false, false, -2, true},
        ConnectCase{"DisconnectBeforeTheJoinNever", false, true, -2, false}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) {
      return std::string(info.param.what);
    });

// The call mode follows the interrupt text exactly.
TEST_F(CallControllerImplTest, OnlyAnInterruptOfOneIsTheFullDuplexMode) {
  Join();
  const struct {
    const char* interrupt;
    const char* mode;
  } cases[] = {{"1", "faec_vad"},
               {"true", "aec_vad"},
               {"01", "aec_vad"},
               {"", "aec_vad"}};
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interrupt);
    CallConfig config = Config();
    config.voice_interrupt = c.interrupt;
    // A call sends its configure again when the service's hello comes after
    // the call is up: this call's first one is the one after those so far.
    const size_t sent = Configures().size();
    ASSERT_EQ(On([&] { return controller_->Connect(config); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return Configures().size() > sent; }, kWaitMs));
    EXPECT_EQ(Configures()[sent]["verdict"]["callmode"].AsString(), c.mode);
    ASSERT_TRUE(Heard("status 2/0", index + 1));
    EXPECT_EQ(On([&] { return controller_->Disconnect(); }), 0);
    ASSERT_TRUE(Heard("status 0/0", index + 1));
    ++index;
  }
}

// A join that never comes: the deferred connect is dropped at 15 000 ms of
// the looper's clock and the delegate hears a connect time-out.
TEST_F(CallControllerImplTest, ADeferredConnectIsDroppedAfter15000Ms) {
  HoldJoins(true);
  Join(/*wait=*/false);
  ASSERT_TRUE(
      WaitUntil([&] { return !peer_->Entries("join_held").empty(); }, kWaitMs));
  ASSERT_EQ(On([&] { return controller_->Connect(Config()); }), -2);
  clock_.Advance(milliseconds(14999));
  EXPECT_EQ(Count("status 0/-4"), 0u);
  EXPECT_EQ(On([&] { return controller_->GetCallStatus(); }), 1);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(Count("status 0/-4"), 1u);
  EXPECT_EQ(On([&] { return controller_->GetCallStatus(); }), 0);
  EXPECT_EQ(LevelsOf("ms, connect 1 dropped"), "E");
  // The join coming late starts nothing, and nothing fires again.
  HoldJoins(false);
  WaitJoined();
  Deliver();
  clock_.Advance(milliseconds(30000));
  EXPECT_EQ(log_.Count("connect, config = "), 0u);
  EXPECT_EQ(Count("status 0/-4"), 1u);
  // A connect now runs at once.
  EXPECT_EQ(On([&] { return controller_->Connect(Config()); }), 0);
  EXPECT_TRUE(Heard("status 2/0"));
}

// The configuration's cms id rides on the first "startCall" of each connect
// only.
TEST_F(CallControllerImplTest, TheServiceSeesTheCmsIdOnceAConnect) {
  Join();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(On([&] { return controller_->Connect(Config("cms-7")); }), 0);
    ASSERT_TRUE(Heard("status 2/0", round + 1));
    ASSERT_TRUE(RunOnMainLooper([&] {
      controller_->StartCall(true);
      controller_->StartCall(false, 12, 1);
    }));
    const std::vector<std::string> frames = SentFrames("startCall");
    ASSERT_EQ(frames.size(), 2u * (round + 1));
    const std::vector<std::string> mine(frames.end() - 2, frames.end());
    ASSERT_TRUE(PeerGot(mine));
    const JsonValue first = Unframed(mine[0])["data"];
    const JsonValue second = Unframed(mine[1])["data"];
    EXPECT_EQ(first["cmsId"].AsString(), "cms-7");
    EXPECT_EQ(first["bgmOption"].AsInteger(), 0);
    EXPECT_EQ(first["needgreeting"].AsInteger(), 1);
    EXPECT_EQ(first["userId"].AsString(), kUserId);
    EXPECT_EQ(first["sessionId"].AsString(), "trace-1");
    EXPECT_FALSE(second.Contain("cmsId"));
    EXPECT_EQ(second["needgreeting"].AsInteger(), 0);
    EXPECT_EQ(second["answersubseq"].AsInteger(), 12);
    EXPECT_EQ(second["callStatus"].AsInteger(), 1);
    EXPECT_EQ(On([&] { return controller_->Disconnect(); }), 0);
    ASSERT_TRUE(Heard("status 0/0", round + 1));
  }
}

// The layer's transport states of the call's streams reach the delegate
// typed by stream: the control stream up once the service runs it, and
// lost (the control leg's code) when the connection breaks.
TEST_F(CallControllerImplTest, TheLayersTransportStatesReachTheDelegate) {
  Connected();
  const auto has = [&](const std::string& entry) {
    return WaitUntilOnMainLooper(
        [&] {
          return std::count(recorder_.trans.begin(), recorder_.trans.end(),
                            entry) > 0;
        },
        kWaitMs);
  };
  ASSERT_TRUE(has("0 ai-ctrl-stream up 0"));
  ASSERT_TRUE(peer_->Ok(R"({"cmd": "drop"})"));
  EXPECT_TRUE(has("0 ai-ctrl-stream lost 1"));
  const std::vector<std::string> trans = On([&] { return recorder_.trans; });
  EXPECT_EQ(std::count(trans.begin(), trans.end(), "0 ai-ctrl-stream lost 1"),
            1);
}

// One keep-alive at each start, then one each 20 000 ms until stopped.
TEST_F(CallControllerImplTest, KeepAliveAtOnceAndEvery20000Ms) {
  Connected();
  const auto on_main = [&](std::function<void()> f) {
    return [&, f] { ASSERT_TRUE(RunOnMainLooper(f)); };
  };
  // The clock waits for the main looper itself.
  const auto advance = [&](int64_t ms) {
    return [&, ms] { clock_.Advance(milliseconds(ms)); };
  };
  const struct {
    const char* what;
    std::function<void()> step;
    size_t sent;  // keep-alives so far
  } steps[] = {
      {"a stop before any start",
       on_main([&] { controller_->StopKeepAlive(); }), 0},
      {"the start", on_main([&] { controller_->StartKeepAlive(); }), 1},
      {"19 999 ms", advance(19999), 1},
      {"20 000 ms", advance(1), 2},
      {"40 000 ms", advance(20000), 3},
      {"a second start", on_main([&] { controller_->StartKeepAlive(); }), 4},
      {"19 999 ms after it", advance(19999), 4},
      {"20 000 ms after it", advance(1), 5},
      {"the stop", on_main([&] { controller_->StopKeepAlive(); }), 5},
      {"60 000 ms later", advance(60000), 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.step();
    EXPECT_EQ(SentFrames("keepaliveContent").size(), s.sent);
  }
  EXPECT_TRUE(PeerGot(SentFrames("keepaliveContent")));
  EXPECT_EQ(log_.Count("send keep alive ret = 0"), 5u);
}

// "voiceCallEnd" skips the delegate only while the local player plays the
// answer; the audio controller gets it either way.
TEST_F(CallControllerImplTest, VoiceCallEndIsIgnoredWhileThePlayerRuns) {
  Connected();
  const std::string running_path = std::string("device.media-player.") +
                                   av::kCallAiAudioPlayerId +
                                   ".jitter-buffer-state";
  const struct {
    const char* what;
    bool player_mode;
    int32_t jitter_state;
    bool reaches_delegate;
  } cases[] = {
      {"direct mode: no local player", false, 0, true},
      {"player mode, player idle", true, 0, true},
      {"player mode, player running", true, 1, false},
  };
  int seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeAudio(c.player_mode);
    if (c.player_mode) {
      // The local player's device says whether it plays.
      vomrex::vomrex_data state(vomrex_variant_int32_alloc(c.jitter_state));
      ASSERT_EQ(
          vomrex_test_publish_property(running_path.c_str(), state.handle()),
          0);
    }
    EXPECT_EQ(On([&] { return controller_->ShouldIgnoreVoiceCallEnd(); }),
              !c.reaches_delegate);
    const size_t ends = Count("intent 4");
    ServerSends(Frame(ServerCommand("voiceCallEnd", seq, 1)));
    // A later command shows that the one before was handled.
    ServerSends(Frame(ServerCommand("vadEnd", seq, 2)));
    ++seq;
    // Each case's audio controller is new.
    ASSERT_TRUE(AudioGot("vadEnd"));
    EXPECT_EQ(Count("intent 4") - ends, c.reaches_delegate ? 1u : 0u);
    EXPECT_EQ(On([&] { return audio_side_->intents; }),
              (std::vector<std::string>{"voiceCallEnd", "vadEnd"}));
  }
}

// Received messages that are no single frame stop before the command
// manager with a level-1 line; a frame whose text is no command stops in
// the manager; a command outside the intent table reaches only the audio
// controller. None changes the call's status, and every one reaches the
// delegate's OnServerMessageReceive as it came.
TEST_F(CallControllerImplTest, BadFramesAreDroppedWithNoStatusChange) {
  Connected();
  const std::string good = ServerCommand("vadStart", 1, 1);
  const struct {
    const char* what;
    std::string data;
    const char* line;  // the log line that tells the drop
    const char* level;
  } cases[] = {
      {"seven bytes", std::string("ARTC\0\0\0", 7),
       "drop server message: too short, length = 7", "E"},
      {"no bytes at all", "ART", "drop server message: too short, length = 3",
       "E"},
      {"wrong magic", "ARTX" + Frame(good).substr(4),
       "drop server message: not ARTC", "E"},
      {"length field too long", Frame(good, good.size() + 1),
       "drop server message: length mismatch", "E"},
      {"length field too short", Frame(good, good.size() - 1),
       "drop server message: length mismatch", "E"},
      {"a frame header alone", Frame(""),
       "[call command] ignore recv message, intent = , length = 0", "W"},
      {"a frame that is no JSON", Frame("words of the server"),
       "[call command] ignore recv message, intent = , length = 19", "W"},
  };
  int seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t lines = log_.Count(c.line);
    const std::vector<std::string> calls = Calls();
    ServerSends(c.data);
    // A good command behind it shows that it was handled.
    ServerSends(Frame(ServerCommand("vadEnd", seq, seq)));
    ASSERT_TRUE(AudioGot("vadEnd", static_cast<size_t>(seq)));
    ++seq;
    EXPECT_EQ(log_.Count(c.line), lines + 1);
    EXPECT_EQ(LevelsOf(c.line).back(), c.level[0]);
    std::vector<std::string> expected = calls;
    expected.push_back("intent 2");
    EXPECT_EQ(Calls(), expected);
    const std::vector<std::string> received =
        On([&] { return recorder_.received; });
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[received.size() - 2], c.data);
    EXPECT_EQ(On([&] { return controller_->GetCallStatus(); }), 2);
  }
  // Only the good commands reached the audio controller.
  EXPECT_EQ(On([&] { return audio_side_->intents; }),
            std::vector<std::string>(std::size(cases), "vadEnd"));
  // The server's text is at the most verbose level only.
  EXPECT_EQ(LevelsOf("words of the server").find_first_not_of('D'),
            std::string::npos);

  // An intent the table does not name reaches only the audio controller.
  const size_t before = Calls().size();
  ServerSends(Frame(R"({"intent":"somethingNew","data":{}})"));
  ServerSends(Frame(ServerCommand("vadEnd", seq, seq)));
  ASSERT_TRUE(AudioGot("vadEnd", static_cast<size_t>(seq)));
  EXPECT_EQ(Calls().size(), before + 1);
  EXPECT_EQ(Calls().back(), "intent 2");
  EXPECT_EQ(On([&] { return audio_side_->intents; }).end()[-2], "somethingNew");
  // The accepted sequence is the controller's, until the call ends.
  EXPECT_EQ(On([&] { return controller_->GetSeq(); }), seq);
  EXPECT_EQ(On([&] { return controller_->Disconnect(); }), 0);
  ASSERT_TRUE(Heard("status 0/0"));
  EXPECT_EQ(On([&] { return controller_->GetSeq(); }), 0);

  // After the call a command belongs to no call: the call handler drops it
  // before the controller, whose delegate hears nothing of it.
  const size_t heard = On([&] { return recorder_.received.size(); });
  ServerSends(Frame(ServerCommand("vadEnd", 1, 1)));
  const std::string dropped =
      "[call_handler] server command while disconnected, dropped";
  ASSERT_TRUE(
      WaitUntilOnMainLooper([&] { return log_.Count(dropped) > 0; }, kWaitMs));
  EXPECT_EQ(LevelsOf(dropped), "W");
  EXPECT_EQ(log_.Count("call status not connected, ignore server message"), 0u);
  EXPECT_EQ(On([&] { return recorder_.received.size(); }), heard);
  EXPECT_EQ(Calls().back(), "status 0/0");
  EXPECT_EQ(LevelsOf("words of the server").find_first_not_of('D'),
            std::string::npos);
}

std::string Stored(const std::string& path) {
  vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
  return av::test::Dump(value.handle());
}

// The two stored switches, the background music's player, and what the
// audio delay setting gives.
TEST_F(CallControllerImplTest, SwitchesMusicAndAudioDelay) {
  const std::string preview = "device.media-player.call_ai_bgm_player.preview";
  // The shared store is the process's and outlives a case's runtime: the
  // switches start as never stored.
  std::shared_ptr<base::zkv::ZKV> store = utils::GetSharedZkv();
  ASSERT_NE(store, nullptr);
  store->Remove("call.bgm_enabled_state");
  store->Remove("call.subtitle_state");
  On([&] {
    EXPECT_EQ(controller_->GetBgmEnabledState(), -1);
    EXPECT_EQ(controller_->GetSubtitleState(), -1);
    // On by default, but the call's configuration has no music.
    EXPECT_EQ(controller_->EnableBgm(true), 0);
    EXPECT_EQ(controller_->GetBgmEnabledState(), 1);
    controller_->EnableSubtitle(false);
    EXPECT_EQ(controller_->GetSubtitleState(), 0);
    return 0;
  });
  EXPECT_EQ(Stored(preview), "false");
  const std::string setting =
      Stored("device.media-player.call_ai_bgm_player.setting");
  EXPECT_NE(setting.find("\"volume\": 20u"), std::string::npos) << setting;
  EXPECT_NE(setting.find("\"loop\": true"), std::string::npos) << setting;

  // Outside a voice call a tone's music support applies at once; during one
  // only the last support value applies, when the call ends.
  const struct {
    const char* what;
    std::function<void()> step;
    const char* preview;
  } steps[] = {
      {"support outside a call",
       [&] { controller_->UpdateTone("t", 1, "0", true); }, "true"},
      {"the call starts", [&] { controller_->SetIsInVoiceCall(true); }, "true"},
      {"no support, parked",
       [&] { controller_->UpdateTone("t", 1, "0", false); }, "true"},
      {"support, parked over it",
       [&] { controller_->UpdateTone("t", 1, "0", true); }, "true"},
      {"no support again, parked",
       [&] { controller_->UpdateTone("t", 1, "0", false); }, "true"},
      {"the call ends", [&] { controller_->SetIsInVoiceCall(false); }, "false"},
      {"the user turns music off", [&] { controller_->EnableBgm(false); },
       "false"},
      {"support with music off",
       [&] { controller_->UpdateTone("t", 1, "0", true); }, "false"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(RunOnMainLooper(s.step));
    EXPECT_EQ(Stored(preview), s.preview);
  }
  // Parked three times, applied once.
  EXPECT_EQ(log_.Count("handle support bgm, support = "), 3u);
  EXPECT_EQ(log_.Count("handle support bgm, support = 0, enabled = 1"), 1u);

  const struct {
    const char* what;
    const char* setting;  // null: never set
    const char* delay;
    size_t errors;
  } delays[] = {
      {"no setting", nullptr, "100", 0},
      {"not JSON", "min_delay: 80", "100", 1},
      {"a text", R"({"min_delay": "80"})", "100", 0},
      {"an integer", R"({"min_delay": 80})", "80", 0},
  };
  for (const auto& d : delays) {
    SCOPED_TRACE(d.what);
    if (d.setting)
      adapters_.config->Set("media.call.audio_setting_map", d.setting);
    const size_t errors = log_.Count("refresh audio min delay failed!");
    ASSERT_TRUE(RunOnMainLooper([&] { controller_->RefreshAudioMinDelay(); }));
    EXPECT_EQ(Stored("preference.audio.min_delay"), d.delay);
    EXPECT_EQ(log_.Count("refresh audio min delay failed!") - errors, d.errors);
  }
  EXPECT_EQ(LevelsOf("refresh audio min delay failed!"), "E");
}

// The long connection's state and last error while its service runs.
TEST_F(CallControllerImplTest, TheLongConnectionsStateWhileItsServiceRuns) {
  On([&] {
    signal::SignalService* service = signal::QuerySignalService();
    EXPECT_NE(service, nullptr);
    if (service != nullptr) {
      EXPECT_EQ(controller_->GetSignalState(), service->GetState());
      EXPECT_EQ(controller_->GetSignalError(), service->GetLastError());
      EXPECT_NE(service->GetLastError(), -1);
    }
    return 0;
  });
}

// Without the runtime's services: -1 for the long connection's state and
// error.
class CallControllerWithoutServicesTest : public av::test::AvEventsTest {};

TEST_F(CallControllerWithoutServicesTest, AnswersMinusOne) {
  OnMainLooper([&] {
    EXPECT_EQ(signal::QuerySignalService(), nullptr);
    auto controller = std::make_shared<CallControllerImpl>();
    EXPECT_EQ(controller->GetSignalState(), -1);
    EXPECT_EQ(controller->GetSignalError(), -1);
    // Without a channel side the connect is tried at once.
    EXPECT_EQ(controller->Connect(Config()), 0);
    EXPECT_EQ(controller->GetCallStatus(), 1);
    EXPECT_EQ(controller->Disconnect(), 0);
    return 0;
  });
}

}  // namespace
}  // namespace call_controller_impl_test
}  // namespace kevda
