#include "kevda/services/media/audio/audio_controller_impl.h"
#include "vomrex/vomrex_test_hooks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace audio_controller_impl_test {
namespace {

using av::test::D;
using av::test::Dump;
using av::test::I32;
using av::test::S;
using av::test::U32;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;

const std::string kPlayerSetting =
    std::string("device.media-player.") + av::kCallAiAudioPlayerId + ".setting";

std::string Stored(const std::string& path) {
  vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
  return Dump(value.handle());
}

void Publish(const char* path, vomrex_variant_t* value) {
  vomrex::vomrex_data held(value);
  ASSERT_EQ(vomrex_test_publish_property(path, held.handle()), 0) << path;
}

// Writes down what the controller reports; main looper only.
class Recorder : public AudioControllerDelegate {
 public:
  void OnAudioStreamStateChange(int32_t state, int32_t code) override {
    calls.push_back("stream " + std::to_string(state) + " " +
                    std::to_string(code));
  }
  void OnAudioMicStateUpdate(bool on) override {
    calls.push_back(std::string("mic ") + (on ? "on" : "off"));
  }
  void OnAudioSpeakerStateUpdate(const std::string& source, bool on) override {
    calls.push_back("speaker " + source + " " + (on ? "on" : "off"));
  }
  void OnAudioVolumeUpdate(const std::string& source, int32_t volume) override {
    calls.push_back("volume " + source + " " + std::to_string(volume));
  }
  void OnMicVolumeUpdate(uint32_t level) override {
    calls.push_back("level " + std::to_string(level));
  }
  void OnAudioDialogueEnd(const std::string& source) override {
    calls.push_back("end " + source);
  }
  std::vector<std::string> calls;
};

// The layer as the engine starts it (events raised through its test hooks),
// kevda's runtime for the configuration service, whose remote configuration
// is the fake the case sets.
class AudioControllerImplTest : public av::test::AvEventsTest {
 protected:
  void SetUp() override {
    AvEventsTest::SetUp();
    kevda::test::StartRuntimeForTest(log_);
    // The audio manager is made once per process and joins the dispatchers
    // of the case that makes it; each case puts it into its own and takes
    // it out again.
    ASSERT_TRUE(RunOnMainLooper([&] {
      auto manager = av::AudioManager::GetInstance();
      av::StreamEventDispatcher::GetInstance()->AddListener(manager.get());
      av::DeviceEventDispatcher::GetInstance()->AddListener(manager.get());
    }));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      controller_.reset();
      auto manager = av::AudioManager::GetInstance();
      EXPECT_EQ(manager->delegate(), nullptr);
      av::StreamEventDispatcher::GetInstance()->RemoveListener(manager.get());
      av::DeviceEventDispatcher::GetInstance()->RemoveListener(manager.get());
    }));
    AvEventsTest::TearDown();
    Runtime::ShutdownRuntime();
  }

  void Make() {
    ASSERT_TRUE(RunOnMainLooper([&] {
      controller_ = AudioControllerImpl::Create();
      controller_->SetDelegate(&recorder_);
    }));
  }
  // As the remote configuration reports a change; the service passes it on
  // as a task on the main looper, which has run when this returns.
  void Switch(bool on) {
    adapters_.config->Set(kPlayerModeSwitchKey, on);
    ASSERT_TRUE(RunOnMainLooper([&] {
      adapters_.config->Fire(kPlayerModeSwitchKey, kPlayerModeSwitchKey);
    }));
    Deliver();
  }
  template <typename F>
  auto On(F&& f) {
    return OnMainLooper(std::forward<F>(f));
  }
  std::vector<std::string> TakeCalls() {
    return On([&] { return std::exchange(recorder_.calls, {}); });
  }
  // Whether the call audio control in use is the player mode's: only that
  // one sets up the local player.
  static bool PlayerManagerMade() {
    return Stored(kPlayerSetting) != "nullptr";
  }
  size_t ManagersMade(bool player_mode) const {
    return log_.Count(
        std::string("[audio control manager] create, player_mode = ") +
        (player_mode ? "1" : "0"));
  }

  kevda::test::ScopedNetworkAdapters adapters_;
  std::shared_ptr<AudioControllerImpl> controller_;  // main looper
  Recorder recorder_;                                // main looper
};

TEST_F(AudioControllerImplTest, TheSwitchChoosesTheModeAtCreation) {
  const struct {
    const char* what;
    bool set;
    bool value;
    bool player_mode;
  } cases[] = {
      {"absent", false, false, false},
      {"off", true, false, false},
      {"on", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set)
      adapters_.config->Set(kPlayerModeSwitchKey, c.value);
    Make();
    EXPECT_EQ(On([&] { return controller_->IsPlayerMode(); }), c.player_mode);
    EXPECT_EQ(PlayerManagerMade(), c.player_mode);
    EXPECT_NE(adapters_.config->ListenerOf(kPlayerModeSwitchKey), nullptr);
    ASSERT_TRUE(RunOnMainLooper([&] { controller_.reset(); }));
    // It stops listening and leaves the local player behind it.
    EXPECT_EQ(adapters_.config->ListenerOf(kPlayerModeSwitchKey), nullptr);
    EXPECT_FALSE(PlayerManagerMade());
  }
}

TEST_F(AudioControllerImplTest, AModeChangeWaitsForTheRunningStream) {
  // Before any stream: at once.
  Make();
  Switch(true);
  EXPECT_TRUE(On([&] { return controller_->IsPlayerMode(); }));
  EXPECT_TRUE(PlayerManagerMade());

  // While the stream runs: the call keeps its manager until its stream is
  // disabled; then the new one is made after the old one's disable.
  ASSERT_EQ(On([&] { return controller_->EnableAudioStream(true); }), 0);
  ASSERT_NE(On([&] { return controller_->GetAudioStreamState(); }), 0);
  Switch(false);
  Deliver();
  EXPECT_FALSE(On([&] { return controller_->IsPlayerMode(); }));
  EXPECT_TRUE(PlayerManagerMade());
  EXPECT_EQ(ManagersMade(false), 1u);
  EXPECT_EQ(On([&] { return controller_->EnableAudioStream(false); }), 0);
  Deliver();
  EXPECT_FALSE(PlayerManagerMade());
  EXPECT_EQ(ManagersMade(false), 2u);
  EXPECT_EQ(On([&] { return controller_->GetAudioStreamState(); }), 0);
  // The old manager's disable came first: its audio profile is the idle one
  // and its stream is off.
  const std::string text = log_.Text();
  const size_t disabled = text.find(
      "enable in stream  ai-tts-stream-in ret =  0, "
      "enable = 0");
  const size_t made =
      text.rfind("[audio control manager] create, player_mode = 0");
  ASSERT_NE(disabled, std::string::npos);
  EXPECT_LT(disabled, made);
  // A later disable finds nothing waiting.
  EXPECT_EQ(On([&] { return controller_->EnableAudioStream(false); }), 0);
  Deliver();
  EXPECT_EQ(ManagersMade(false), 2u);
}

TEST_F(AudioControllerImplTest, OnThenOffDuringAStreamLeavesOnePlainSwitch) {
  Make();
  ASSERT_EQ(On([&] { return controller_->EnableAudioStream(true); }), 0);
  Switch(true);
  Switch(false);
  Deliver();
  EXPECT_FALSE(On([&] { return controller_->IsPlayerMode(); }));
  EXPECT_EQ(ManagersMade(false), 1u);
  ASSERT_EQ(On([&] { return controller_->EnableAudioStream(false); }), 0);
  Deliver();
  // The replaced switch never ran: one new manager, a plain one.
  EXPECT_EQ(ManagersMade(false), 2u);
  EXPECT_EQ(ManagersMade(true), 0u);
  EXPECT_FALSE(PlayerManagerMade());
}

TEST_F(AudioControllerImplTest,
       ADeferredSwitchOutlivedByItsControllerDoesNothing) {
  Make();
  ASSERT_EQ(On([&] { return controller_->EnableAudioStream(true); }), 0);
  Switch(true);
  // The disable lets the switch go ahead as a later task; the controller is
  // gone before that task runs.
  ASSERT_TRUE(RunOnMainLooper([&] {
    controller_->EnableAudioStream(false);
    controller_.reset();
  }));
  Deliver();
  EXPECT_EQ(ManagersMade(true), 0u);
  EXPECT_FALSE(PlayerManagerMade());
}

TEST_F(AudioControllerImplTest, UnrelatedKeysAreIgnored) {
  Make();
  adapters_.config->Set(kPlayerModeSwitchKey, true);
  ASSERT_TRUE(RunOnMainLooper([&] {
    controller_->OnConfigChanged("media.call.player_mode_switch2");
    controller_->OnConfigChanged("");
  }));
  EXPECT_FALSE(On([&] { return controller_->IsPlayerMode(); }));
  EXPECT_FALSE(PlayerManagerMade());
}

TEST_F(AudioControllerImplTest, IntentsAndPlaybackCallsActOnlyOnThePlayer) {
  const std::string flushed =
      std::string("flush player : ") + av::kCallAiAudioPlayerId + " ret = ";
  const struct {
    bool player_mode;
    size_t flushes;  // by "vadStart" and FlushPlayer
    size_t pauses;   // the player manager's own lines
  } cases[] = {{false, 0, 0}, {true, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.player_mode);
    adapters_.config->Set(kPlayerModeSwitchKey, c.player_mode);
    const size_t flushes_before = log_.Count(flushed);
    const auto pause_lines = [&] {
      return log_.Count(", pause = 1, result = 0") +
             log_.Count(", pause = 0, result = 0");
    };
    const size_t pauses_before = pause_lines();
    Make();
    On([&] {
      const base::variant::Variant none;
      EXPECT_EQ(controller_->HandleServerIntent("vadEnd", none, 1, 2), 0);
      EXPECT_EQ(controller_->HandleServerIntent("voiceCallStart", none, 1, 2),
                0);
      EXPECT_EQ(controller_->HandleServerIntent("vadStart", none, 3, 4), 0);
      EXPECT_EQ(controller_->FlushPlayer(), 0);
      EXPECT_EQ(controller_->PauseAudioPlay(true), 0);
      EXPECT_EQ(controller_->PauseAudioPlay(false), 0);
      EXPECT_FALSE(controller_->IsPlayerRunning());
      return 0;
    });
    EXPECT_EQ(log_.Count(flushed) - flushes_before, c.flushes);
    EXPECT_EQ(pause_lines() - pauses_before, c.pauses);
    ASSERT_TRUE(RunOnMainLooper([&] { controller_.reset(); }));
  }
  EXPECT_EQ(log_.Count("[audio controller] pause audio play, this = "), 4u);
}

TEST_F(AudioControllerImplTest, DevicesAndStreamGoToTheEngine) {
  Publish("device.mic.default", S("mic-a"));
  Publish("device.speaker.default", S("spk"));
  Make();
  On([&] {
    EXPECT_EQ(controller_->SetAudioMicOn(true), 0);
    EXPECT_TRUE(controller_->IsMicOn());
    EXPECT_EQ(controller_->PreviewMicDevice(false), 0);
    EXPECT_FALSE(controller_->IsMicOn());
    EXPECT_EQ(controller_->MuteAudioStream(true), 0);
    EXPECT_EQ(controller_->MuteAudioInStream(true), 0);
    EXPECT_EQ(controller_->RestartMic(), 0);
    return 0;
  });
  EXPECT_EQ(Stored("device.mic.master-volume"), "0u");
  EXPECT_EQ(Stored("stream.ai-audio-stream.input"),
            std::string("[\"") + av::kFakeMicDeviceId + "\"]");
  EXPECT_EQ(Stored("device.speaker.spk.volume"), "0");
  EXPECT_EQ(Stored("device.mic.restart"), "1");
  On([&] {
    EXPECT_EQ(controller_->MuteAudioStream(false), 0);
    EXPECT_EQ(controller_->MuteAudioInStream(false), 0);
    return 0;
  });
  EXPECT_EQ(Stored("stream.ai-audio-stream.input"),
            std::string("[\"") + av::kDefaultMicId + "\"]");
  EXPECT_EQ(Stored("device.speaker.spk.volume"), "100");
}

// Notifications of the engine and of the audio manager, each as the layer
// raises it; with the delegate cleared only the dialogue end's line is left.
TEST_F(AudioControllerImplTest, NotificationsReachTheDelegateWhileOneIsSet) {
  adapters_.config->Set(kPlayerModeSwitchKey, true);
  Make();
  const auto raise_all = [&] {
    On([&] { return controller_->SetAudioMicOn(true); });
    Raise("event.device", D({{"class", I32(6)},
                             {"type", I32(2)},
                             {"source", S("spk")},
                             {"state", I32(2)}}));
    Raise(
        "event.device",
        D({{"class", I32(5)}, {"name", S("mic-volume")}, {"level", U32(37)}}));
    Raise("event.device", D({{"type", I32(7)},
                             {"class", I32(VOMREX_DEVICE_MEDIA_PLAYER)},
                             {"source", S(av::kCallAiAudioPlayerId)},
                             {"name", S("player-volume")},
                             {"volume", I32(40)},
                             {"dialogue-end", U32(1)}}));
    Deliver();
  };
  raise_all();
  const std::string player = av::kCallAiAudioPlayerId;
  // No microphone runs here: an enabled one is not live.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{
                             "mic off",
                             "speaker spk on",
                             "level 37",
                             "volume " + player + " 40",
                             "end " + player,
                         }));
  EXPECT_EQ(log_.Count("player volume = 40"), 1u);

  ASSERT_TRUE(RunOnMainLooper([&] { controller_->SetDelegate(nullptr); }));
  raise_all();
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(log_.Count("player volume = 40"), 1u);
  EXPECT_EQ(log_.Count("[audio controller] dialogue end handler, this = "), 2u);
}

}  // namespace
}  // namespace audio_controller_impl_test
}  // namespace kevda
