#include "kevda/av/call_audio_control.h"
#include "vomrex/vomrex_test_hooks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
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
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace call_audio_control_test {
namespace {

using base::json::JsonValue;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using ::test::VoicePeer;
using namespace test;  // NOLINT: the fixture's builders and the sound server

std::string Stored(const std::string& path) {
  vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
  return Dump(value.handle());
}

void Publish(const char* path, vomrex_variant_t* value) {
  vomrex::vomrex_data held(value);
  ASSERT_EQ(vomrex_test_publish_property(path, held.handle()), 0) << path;
}

// The AI audio stream's input while it takes the default microphone.
const std::string kDefaultInput = std::string("[\"") + kDefaultMicId + "\"]";
const std::string kChannelOutput =
    std::string("channel.") + kTavelinChannel + ".audio.output";
const std::string kPlayerPath =
    std::string("device.media-player.") + kCallAiAudioPlayerId;

// What the control's owner hears; main looper only.
struct Owner {
  std::vector<std::pair<StreamState, StreamResultCode>> stream_states;
  std::vector<bool> mic_states;
  std::vector<std::string> player;  // "volume <source> <n>", "end <source>"

  void Install(CallAudioControlManager& control) {
    control.SetStreamStateCallback([this](StreamState s, StreamResultCode c) {
      stream_states.emplace_back(s, c);
    });
    control.SetMicStateCallback(
        [this](bool live) { mic_states.push_back(live); });
    control.SetPlayerVolumeCallback(
        [this](const std::string source, int32_t volume) {
          player.push_back("volume " + source + " " + std::to_string(volume));
        });
    control.SetDialogueEndCallback([this](const std::string source) {
      player.push_back("end " + source);
    });
  }
};

class CallAudioControlTest : public AvEventsTest {
 protected:
  explicit CallAudioControlTest(bool network = false) : AvEventsTest(network) {}

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] { control_.reset(); }));
    AvEventsTest::TearDown();
  }

  // A microphone plugged in: the new default and its device event, told.
  static void MicrophoneArrives(const char* name) {
    Publish("device.mic.default", S(name));
    Raise("event.device", D({{"type", I32(1)},
                             {"class", I32(VOMREX_DEVICE_MIC)},
                             {"source", S(name)}}));
    Deliver();
  }

  void Make(bool player_mode) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      control_ = CallAudioControlManager::Create(player_mode);
      ASSERT_EQ(control_->Init(), 0);
      owner_.Install(*control_);
    }));
  }
  void Release() {
    ASSERT_TRUE(RunOnMainLooper([&] { control_.reset(); }));
  }

  template <typename F>
  auto On(F&& f) {
    return OnMainLooper(std::forward<F>(f));
  }
  std::vector<bool> TakeMicStates() {
    return On([&] { return std::exchange(owner_.mic_states, {}); });
  }
  std::vector<std::string> TakePlayer() {
    return On([&] { return std::exchange(owner_.player, {}); });
  }

  std::shared_ptr<CallAudioControlManager> control_;  // main looper
  Owner owner_;                                       // main looper
};

TEST_F(CallAudioControlTest, InitMakesTheModesStreamsAndDevices) {
  for (const bool player_mode : {false, true}) {
    SCOPED_TRACE(player_mode);
    Publish("device.mic.default", S("mic-a"));
    Make(player_mode);
    EXPECT_EQ(On([&] { return control_->PlaysThroughAudioStream(); }),
              !player_mode);
    EXPECT_EQ(Stored("stream.ai-audio-stream.input"), kDefaultInput);
    EXPECT_EQ(Stored("device.external.fake_mic_device.setting"),
              R"({"sample-rate": 16000, "format": 1, "channels": 1, )"
              R"("samples": 320})");
    EXPECT_EQ(vomrex_add_stream("session", kAiAudioStreamId, nullptr),
              VOMREX_ERR_EXISTS);
    if (player_mode) {
      EXPECT_EQ(Stored(kPlayerPath + ".setting"),
                R"({"uri": "vs://ai-tts-stream-in", )"
                R"("enable-volume-notify": true})");
      EXPECT_EQ(Stored(kPlayerPath + ".preview"), "true");
      EXPECT_EQ(vomrex_add_stream("session", kAiTtsStreamInId, nullptr),
                VOMREX_ERR_EXISTS);
    } else {
      EXPECT_EQ(Stored(kPlayerPath + ".setting"), "nullptr");
    }
    Release();
    // What it added went with it.
    EXPECT_EQ(vomrex_remove_stream("session", kAiAudioStreamId),
              VOMREX_ERR_NOT_FOUND);
    EXPECT_EQ(vomrex_remove_stream("session", kAiTtsStreamInId),
              VOMREX_ERR_NOT_FOUND);
    EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, kFakeMicDeviceId),
              VOMREX_ERR_NOT_FOUND);
    EXPECT_EQ(
        vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kCallAiAudioPlayerId),
        VOMREX_ERR_NOT_FOUND);
  }
}

TEST_F(CallAudioControlTest, EnableSwitchesProfileOutputPreviewAndUnmutes) {
  Publish("device.mic.default", S("mic-a"));
  Publish("device.speaker.default", S("spk"));
  const struct {
    bool player_mode;
    bool enable;
    const char* profile;
    const char* output;
  } cases[] = {
      {false, true, "1", R"("device.speaker.default")"},
      {false, false, "2", R"("")"},
      {true, true, "1", R"("device.speaker.default")"},
      {true, false, "2", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.player_mode) + " " +
                 std::to_string(c.enable));
    Make(c.player_mode);
    // Muted before: every Enable leaves the speaker unmuted.
    ASSERT_EQ(On([&] { return control_->MuteAudioIn(true); }), 0);
    ASSERT_EQ(Stored("device.speaker.spk.volume"), "0");
    EXPECT_EQ(On([&] { return control_->Enable(c.enable); }), 0);
    EXPECT_EQ(Stored("preference.audio.profile"), c.profile);
    EXPECT_EQ(Stored(kChannelOutput), c.output);
    EXPECT_EQ(Stored("device.speaker.spk.volume"), "100");
    const std::string on = c.enable ? "true" : "false";
    EXPECT_EQ(Stored("device.mic.default.preview"), on);
    EXPECT_EQ(Stored("stream.ai-audio-stream.enabled"),
              "{\"enabled\": " + on + "}");
    if (c.player_mode) {
      EXPECT_EQ(Stored("stream.ai-tts-stream-in.enabled"),
                "{\"enabled\": " + on + "}");
      EXPECT_EQ(Stored(kPlayerPath + ".preview"), on);
      EXPECT_EQ(log_.Count("enable in stream  ai-tts-stream-in ret =  0, "
                           "enable = " +
                           std::to_string(c.enable)),
                1u);
    }
    EXPECT_EQ(On([&] { return control_->GetStreamState(); }),
              c.enable ? kStreamConnecting : kStreamDisconnected);
    Release();
  }
}

TEST_F(CallAudioControlTest, MuteAudioInTurnsTheDefaultSpeaker) {
  const struct {
    const char* what;
    // Published as "device.speaker.default"; null: nothing published.
    const char* speaker;
    bool mute;
    int32_t result;
    const char* volume_path;
    const char* volume;
  } cases[] = {
      // Nothing published first: the library cannot take a name back.
      {"no default speaker", nullptr, true, -1, nullptr, nullptr},
      {"an empty name", "", false, -1, nullptr, nullptr},
      {"muted", "spk", true, 0, "device.speaker.spk.volume", "0"},
      {"unmuted", "spk", false, 0, "device.speaker.spk.volume", "100"},
      {"another default", "usb-out", true, 0, "device.speaker.usb-out.volume",
       "0"},
  };
  Make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.speaker != nullptr)
      Publish("device.speaker.default", S(c.speaker));
    const size_t set_lines = log_.Count("set speaker volume = ");
    const size_t refusals = log_.Count("no default speaker");
    EXPECT_EQ(On([&] { return control_->MuteAudioIn(c.mute); }), c.result);
    if (c.volume_path != nullptr) {
      EXPECT_EQ(Stored(c.volume_path), c.volume);
      EXPECT_EQ(log_.Count("set speaker volume = "), set_lines + 1);
    } else {
      // Nothing written, and said once at level 3.
      EXPECT_EQ(log_.Count("set speaker volume = "), set_lines);
      EXPECT_EQ(log_.Count("no default speaker"), refusals + 1);
      EXPECT_EQ(Stored("device.speaker.spk.volume"), "nullptr");
    }
  }
}

// The microphone is on as soon as it is switched on with a microphone there:
// a call switches it on before the library starts its capture, and the
// capture's running state, which the sound server may never report for a
// device it already captures, must not keep it off.
TEST_F(CallAudioControlTest, TheMicIsOnWhenEnabledWithAMicrophone) {
  Publish("device.mic.default", S("mic-a"));
  Make(false);
  auto running = [&](bool on) {
    Raise("event.device", D({{"type", I32(2)},
                             {"class", I32(VOMREX_DEVICE_MIC)},
                             {"source", S("mic-a")},
                             {"state", I32(on ? 2 : 1)}}));
    Deliver();
  };
  const struct {
    const char* what;
    std::function<void()> step;
    std::vector<bool> heard;
    bool enabled;
  } steps[] = {
      {"enabled, not running",
       [&] { EXPECT_EQ(On([&] { return control_->EnableMic(true); }), 0); },
       {true},
       true},
      {"then running", [&] { running(true); }, {}, true},
      {"stops while enabled", [&] { running(false); }, {}, true},
      {"disabled",
       [&] { EXPECT_EQ(On([&] { return control_->EnableMic(false); }), 0); },
       {false},
       false},
      {"runs while disabled", [&] { running(true); }, {}, false},
      {"enabled again",
       [&] { EXPECT_EQ(On([&] { return control_->EnableMic(true); }), 0); },
       {true},
       true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.step();
    EXPECT_EQ(TakeMicStates(), s.heard);
    EXPECT_EQ(On([&] { return control_->IsMicEnabled(); }), s.enabled);
    EXPECT_EQ(Stored("device.mic.master-volume"), s.enabled ? "100u" : "0u");
  }
}

// Without a microphone, switching it on leaves it off; the microphone that
// comes later, once the handler reads the default again, is on from then.
TEST_F(CallAudioControlTest, TheMicFoundLaterIsOnWhileEnabled) {
  Make(false);
  EXPECT_EQ(On([&] { return control_->EnableMic(true); }), 0);
  EXPECT_EQ(TakeMicStates(), std::vector<bool>{false});
  MicrophoneArrives("mic-b");
  EXPECT_EQ(Stored("stream.ai-audio-stream.input"), kDefaultInput);
  EXPECT_EQ(TakeMicStates(), std::vector<bool>{true});
  EXPECT_EQ(On([&] { return control_->EnableMic(false); }), 0);
  EXPECT_EQ(TakeMicStates(), std::vector<bool>{false});
}

TEST_F(CallAudioControlTest, TheInputIsTheFakeMicOrTheFirstMicFound) {
  // No microphone at Init: the stream has no input yet.
  Make(false);
  EXPECT_EQ(log_.Count("device_id should not be empty"), 1u);
  EXPECT_EQ(Stored("stream.ai-audio-stream.input"), "nullptr");
  EXPECT_EQ(On([&] { return control_->UseFakeMic(true); }), 0);
  EXPECT_EQ(Stored("stream.ai-audio-stream.input"), R"(["fake_mic_device"])");
  // A microphone comes: it becomes the input, fake microphone or not.
  MicrophoneArrives("mic-b");
  EXPECT_EQ(Stored("stream.ai-audio-stream.input"), kDefaultInput);
  const struct {
    bool use_fake;
    std::string input;
  } cases[] = {
      {true, R"(["fake_mic_device"])"},
      {false, kDefaultInput},
      {true, R"(["fake_mic_device"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use_fake);
    EXPECT_EQ(On([&] { return control_->UseFakeMic(c.use_fake); }), 0);
    EXPECT_EQ(Stored("stream.ai-audio-stream.input"), c.input);
  }
}

vomrex_variant_t* PlayerNotification(int32_t volume, uint32_t end) {
  return D({{"type", I32(7)},
            {"class", I32(VOMREX_DEVICE_MEDIA_PLAYER)},
            {"source", S(kCallAiAudioPlayerId)},
            {"name", S("player-volume")},
            {"volume", I32(volume)},
            {"dialogue-end", U32(end)}});
}

TEST_F(CallAudioControlTest, PlaybackCallsActOnlyInPlayerMode) {
  const std::string player = kCallAiAudioPlayerId;
  const struct {
    bool player_mode;
    std::vector<std::string> heard;
    bool running;
  } cases[] = {
      {false, {}, false},
      {true, {"volume " + player + " 40", "end " + player}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.player_mode);
    Make(c.player_mode);
    if (c.player_mode) {
      Publish((kPlayerPath + ".jitter-buffer-state").c_str(), I32(1));
    }
    EXPECT_EQ(On([&] { return control_->IsAudioPlayRunning(); }), c.running);
    EXPECT_EQ(On([&] { return control_->PauseAudioPlay(true); }), 0);
    EXPECT_EQ(On([&] { return control_->PauseAudioPlay(false); }), 0);
    EXPECT_EQ(On([&] { return control_->FlushAudioPlay(); }), 0);
    EXPECT_EQ(log_.Count(", pause = 1, result = 0"), c.player_mode ? 1u : 0u);
    Raise("event.device", PlayerNotification(40, 1));
    Deliver();
    EXPECT_EQ(TakePlayer(), c.heard);
    Release();
  }

  // Notifications that find no callback set are dropped.
  ASSERT_TRUE(RunOnMainLooper([&] {
    control_ = CallAudioControlManager::Create(true);
    control_->Init();
  }));
  Raise("event.device", PlayerNotification(40, 1));
  Deliver();
  EXPECT_TRUE(TakePlayer().empty());
}

// ---- Over the network, on a sound server of the test's own -----------------

constexpr uint64_t kIdentifier = 0x100000009ull;

// The channel states the dispatcher handed out.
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

class CallAudioLegTest : public CallAudioControlTest {
 protected:
  CallAudioLegTest() : CallAudioControlTest(/*network=*/true) {}

  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sound_.Start());
    CallAudioControlTest::SetUp();
    voice_ = std::make_unique<VoicePeerCase>(
        *certs_, std::vector<std::string>{"--rtcp-ms", "500"});
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();
    ASSERT_TRUE(RunOnMainLooper([&] {
      ChannelEventDispatcher::GetInstance()->AddListener(&channel_);
    }));
    ASSERT_TRUE(sound_.PlayIntoMicrophone(1000));
    ASSERT_TRUE(sound_.RecordSpeaker());
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      control_.reset();
      ChannelEventDispatcher::GetInstance()->RemoveListener(&channel_);
    }));
    CallAudioControlTest::TearDown();
  }

  // Joins the call's channel and waits until it is connected.
  void Join() {
    const std::string url =
        "https://voice.test:" + std::to_string(peer_->port()) + "/v";
    const std::string auth = VoicePeer::AuthBuffer(kIdentifier);
    vomrex::vomrex_data parameters(
        D({{"role", S("user")},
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
        kSoundWaitMs));
  }

  // Made, enabled with its microphone, and connected.
  void StartCall(bool player_mode) {
    Join();
    Make(player_mode);
    ASSERT_EQ(On([&] { return control_->Enable(true); }), 0);
    ASSERT_EQ(On([&] { return control_->EnableMic(true); }), 0);
    // The service hears the call once the stream runs.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return StreamReport(kAiAudioStreamId)["state"].AsInteger() == 2;
        },
        kSoundWaitMs));
  }

  // The peer's measure of the client's stream `id` over its recent audio.
  JsonValue StreamReport(const std::string& id) const {
    JsonValue answer = peer_->Command(
        R"({"cmd": "report", "frequency": true, "lo": 500, "hi": 1500})");
    const JsonValue& sessions = answer["sessions"];
    for (size_t s = sessions.Size(); s-- > 0;) {
      const JsonValue& streams = sessions[s]["streams_in"];
      for (size_t i = 0; i < streams.Size(); ++i) {
        if (streams[i]["id"].AsString() == id)
          return streams[i];
      }
    }
    return JsonValue();
  }

  // Waits until the peer hears `hz` (0: silence) on the AI audio stream.
  bool PeerHears(double hz) const {
    JsonValue report;
    const bool heard = WaitUntil(
        [&] {
          report = StreamReport(kAiAudioStreamId);
          if (report["packets"].AsInteger() < 50)
            return false;
          return hz == 0 ? report["rms"].AsReal() == 0
                         : std::abs(report["frequency_hz"].AsReal() - hz) <= 10;
        },
        kSoundWaitMs);
    if (!heard) {
      ADD_FAILURE() << "heard " << report["frequency_hz"].AsReal()
                    << " Hz at rms " << report["rms"].AsReal();
    }
    return heard;
  }

  // The client's stream.add of `id` as the peer read it.
  JsonValue AddedStream(const std::string& id) const {
    JsonValue found;
    WaitUntil(
        [&] {
          for (JsonValue& m : peer_->Received("stream.add")) {
            if (m["message"]["id"].AsString() == id) {
              found = m["message"];
              return true;
            }
          }
          return false;
        },
        kSoundWaitMs);
    return found;
  }

  bool Speak(int ms, bool pace) const {
    return peer_->Ok(std::string(R"({"cmd": "tts", "stream": ")") +
                     kAiTtsStreamInId + R"(", "freq": 600, "ms": )" +
                     std::to_string(ms) + R"(, "pace": )" +
                     (pace ? "true" : "false") + "}");
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  CallSoundForTest sound_;
  std::unique_ptr<VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  ChannelStates channel_;  // main looper
};

TEST_F(CallAudioLegTest, DirectModeCarriesTheCallBothWays) {
  StartCall(/*player_mode=*/false);
  // The speech comes back on the stream's own reply.
  EXPECT_FALSE(AddedStream(kAiAudioStreamId)["up_only"].AsBoolean());
  // Connected once both the send stream and its reply run. Fails while the
  // library announces the reply stream ("added") but never reports its
  // state: the handler then times out (0, 103) instead. The service counts
  // the stream running before the library's report of it reaches the main
  // looper: the report is waited for.
  EXPECT_TRUE(WaitUntilOnMainLooper(
      [&] { return owner_.stream_states.size() >= 2; }, kSoundWaitMs));
  EXPECT_EQ(
      On([&] { return owner_.stream_states; }),
      (std::vector<std::pair<StreamState, StreamResultCode>>{
          {kStreamConnecting, kStreamOk}, {kStreamConnected, kStreamOk}}));

  // The microphone's tone reaches the service.
  EXPECT_TRUE(PeerHears(1000));
  // The service's tone plays on the default speaker.
  ASSERT_TRUE(peer_->Ok(std::string(R"({"cmd": "tone", "stream": ")") +
                        kAiAudioStreamId +
                        R"(-recv", "freq": 600, "ms": 60000})"));
  EXPECT_NEAR(sound_.SpeakerFrequency(60, 400, 800), 600, 10);

  // Muted, the speaker falls silent while the tone still comes; unmuted it
  // plays again.
  EXPECT_EQ(On([&] { return control_->MuteAudioIn(true); }), 0);
  EXPECT_EQ(Stored(std::string("device.speaker.") + kSpeakerSink + ".volume"),
            "0");
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 25));
  EXPECT_EQ(On([&] { return control_->MuteAudioIn(false); }), 0);
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/false, 25));

  // The fake microphone sends silence while nothing feeds it, whatever the
  // microphone hears; back on the microphone, its tone again.
  EXPECT_EQ(On([&] { return control_->UseFakeMic(true); }), 0);
  // Fails while the library keeps sending the microphone after a sending
  // stream's input changed from it to an external device.
  EXPECT_TRUE(PeerHears(0));
  EXPECT_EQ(On([&] { return control_->UseFakeMic(false); }), 0);
  EXPECT_TRUE(PeerHears(1000));

  // Disabled: no output, profile 2, the speaker left at 100, and silence.
  EXPECT_EQ(On([&] { return control_->Enable(false); }), 0);
  EXPECT_EQ(Stored(kChannelOutput), R"("")");
  EXPECT_EQ(Stored("preference.audio.profile"), "2");
  EXPECT_EQ(Stored(std::string("device.speaker.") + kSpeakerSink + ".volume"),
            "100");
  // Fails while the reply stream's tone still plays after these writes.
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 25));
  EXPECT_EQ(On([&] { return control_->GetStreamState(); }),
            kStreamDisconnected);
}

TEST_F(CallAudioLegTest, PlayerModePlaysPausesAndFlushesTheSpeech) {
  StartCall(/*player_mode=*/true);
  // The stream only sends; the speech has a stream of its own.
  EXPECT_TRUE(AddedStream(kAiAudioStreamId)["up_only"].AsBoolean());
  EXPECT_FALSE(AddedStream(kAiTtsStreamInId).IsNull());
  EXPECT_TRUE(PeerHears(1000));
  const std::string player = kCallAiAudioPlayerId;

  // A dialogue of two seconds: its pitch on the speaker, running while it
  // plays, its levels and then its end.
  ASSERT_TRUE(Speak(2000, /*pace=*/true));
  // Asked first: measuring the pitch may take longer than the dialogue
  // plays on a busy machine, and the player runs only while it plays.
  EXPECT_TRUE(WaitUntilOnMainLooper(
      [&] { return control_->IsAudioPlayRunning(); }, kSoundWaitMs));
  EXPECT_NEAR(sound_.SpeakerFrequency(40, 400, 800), 600, 10);
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] {
        return !owner_.player.empty() &&
               owner_.player.back() == "end " + player;
      },
      kSoundWaitMs));
  std::vector<std::string> heard = TakePlayer();
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard[0].rfind("volume " + player + " ", 0), 0u) << heard[0];
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "end " + player), 1);
  EXPECT_FALSE(On([&] { return control_->IsAudioPlayRunning(); }));

  // Paused, the speech waits; resumed, it plays on. Playing is judged by
  // loud frames, not by a run of them: on a busy machine the speech comes
  // out with gaps, and a paused player's silence is what a run tells.
  ASSERT_TRUE(Speak(10000, /*pace=*/true));
  EXPECT_TRUE(sound_.SpeakerSounds(25));
  EXPECT_EQ(On([&] { return control_->PauseAudioPlay(true); }), 0);
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 25));
  EXPECT_EQ(On([&] { return control_->PauseAudioPlay(false); }), 0);
  EXPECT_TRUE(sound_.SpeakerSounds(25));

  // Flushed: the rest of that dialogue never plays, although the service
  // goes on sending it to its end.
  EXPECT_EQ(On([&] { return control_->FlushAudioPlay(); }), 0);
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 25));
  const size_t flushed_at = sound_.RecordedFrames();
  // The peer's record is parsed whole at each ask, and it grows by every
  // frame of the dialogue while this waits out its end: asked every 100 ms
  // rather than at every poll, which cost seconds of CPU.
  auto next_ask = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_ask)
          return false;
        next_ask = now + std::chrono::milliseconds(100);
        return peer_->Entries("tts_done").size() >= 2;
      },
      kSoundWaitMs));
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 25));
  EXPECT_EQ(sound_.LoudSince(flushed_at).size(), 0u);
  EXPECT_TRUE(WaitUntilOnMainLooper(
      [&] { return !control_->IsAudioPlayRunning(); }, kSoundWaitMs));

  // Five seconds sent at once and flushed while they play: no more played
  // than the time up to the flush and what the speaker's buffers held then
  // (the player's ring is dropped; the mixer's and the server's hold a few
  // frames). The recording reaches its file in chunks of a second or more,
  // so the flush follows the player's level notices, which come as it
  // plays, and the bound follows the flush's own moment: on a busy machine
  // it comes later, and more has played by then.
  constexpr size_t kBufferedFrames = 25;
  const size_t before = sound_.RecordedFrames();
  TakePlayer();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(Speak(5000, /*pace=*/false));
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] {
        return std::count_if(owner_.player.begin(), owner_.player.end(),
                             [&](const std::string& notice) {
                               return notice.rfind("volume " + player, 0) == 0;
                             }) >= 10;
      },
      kSoundWaitMs));
  bool running_at_flush = false;
  EXPECT_EQ(On([&] {
              running_at_flush = control_->IsAudioPlayRunning();
              return control_->FlushAudioPlay();
            }),
            0);
  const size_t frames_to_flush =
      static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - sent)
                              .count() /
                          20);
  ASSERT_TRUE(running_at_flush) << "the burst had ended before the flush";
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 50));
  EXPECT_NEAR(sound_.SpeakerFrequency(10, 400, 800, before), 600, 10);
  const size_t played = sound_.LoudSince(before).size() / kSoundFrame;
  EXPECT_LE(played, frames_to_flush + kBufferedFrames)
      << played << " frames played, the flush came after " << frames_to_flush;
  EXPECT_TRUE(WaitUntilOnMainLooper(
      [&] { return !control_->IsAudioPlayRunning(); }, kSoundWaitMs));
}

// A call takes the default source of its moment: one that the system made
// its default between two calls is the second call's microphone.
TEST_F(CallAudioLegTest, TheNextCallTakesTheNewDefaultSource) {
  constexpr char kOtherMic[] = "othermic";
  ASSERT_TRUE(sound_.AddMicrophoneHearing(kOtherMic, 700));
  StartCall(/*player_mode=*/false);
  EXPECT_TRUE(PeerHears(1000));
  ASSERT_EQ(On([&] { return control_->Enable(false); }), 0);

  ASSERT_TRUE(sound_.server().Pactl({"set-default-source", kOtherMic}));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Stored("device.mic.default") ==
               std::string("\"") + kOtherMic + "\"";
      },
      kSoundWaitMs));
  ASSERT_EQ(On([&] { return control_->Enable(true); }), 0);
  EXPECT_EQ(Stored("stream.ai-audio-stream.input"), kDefaultInput);
  // Fails while the capture stays on the microphone named when the first
  // call looked the default up.
  EXPECT_TRUE(PeerHears(700));
}

}  // namespace
}  // namespace call_audio_control_test
}  // namespace kevda::av
