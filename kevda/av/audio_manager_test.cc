#include "kevda/av/audio_manager.h"
#include "vomrex/vomrex_test_hooks.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace audio_manager_test {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

// Writes down every notification; main looper only.
class Recorder : public AudioManagerDelegate {
 public:
  void OnSpeakerStateUpdated(const std::string& source, bool on) override {
    calls.push_back("speaker " + source + " " + (on ? "on" : "off"));
  }
  void OnAudioStreamVolumeUpdated(const std::string& source,
                                  int32_t volume) override {
    calls.push_back("volume " + source + " " + std::to_string(volume));
  }
  void OnMicVolumeUpdated(uint32_t level) override {
    calls.push_back("mic " + std::to_string(level));
  }
  std::vector<std::string> calls;
};

class AudioManagerTest : public AvEventsTest {
 protected:
  void SetUp() override {
    AvEventsTest::SetUp();
    // Made once per process, on the main looper, where it joins the
    // dispatchers. Another case may have ended the scope singletons since,
    // the dispatchers with them, and each case leaves the dispatchers as it
    // found them: the manager is added here and taken out again at the end.
    ASSERT_TRUE(RunOnMainLooper([&] {
      manager_ = AudioManager::GetInstance();
      StreamEventDispatcher::GetInstance()->AddListener(manager_.get());
      ChannelEventDispatcher::GetInstance()->AddListener(manager_.get());
      DeviceEventDispatcher::GetInstance()->AddListener(manager_.get());
      manager_->set_delegate(&recorder_);
    }));
  }

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      manager_->set_delegate(nullptr);
      StreamEventDispatcher::GetInstance()->RemoveListener(manager_.get());
      ChannelEventDispatcher::GetInstance()->RemoveListener(manager_.get());
      DeviceEventDispatcher::GetInstance()->RemoveListener(manager_.get());
    }));
    AvEventsTest::TearDown();
  }

  std::vector<std::string> CallsFor(const char* category,
                                    vomrex_variant_t* event) {
    Raise(category, event);
    Deliver();
    return OnMainLooper([&] { return std::exchange(recorder_.calls, {}); });
  }

  static std::string Stored(const char* path) {
    vomrex::vomrex_data value(vomrex_test_read_property(path));
    return Dump(value.handle());
  }

  std::shared_ptr<AudioManager> manager_;
  Recorder recorder_;  // main looper
};

TEST_F(AudioManagerTest, DeviceEventsBecomeSpeakerAndMicNotifications) {
  const struct {
    const char* what;
    vomrex_variant_t* event;
    std::vector<std::string> calls;
  } cases[] = {
      {"speaker updated, running",
       D({{"class", I32(6)},
          {"type", I32(2)},
          {"source", S("spk")},
          {"state", I32(2)}}),
       {"speaker spk on"}},
      {"speaker updated, state 1 is off",
       D({{"class", I32(6)},
          {"type", I32(2)},
          {"source", S("spk")},
          {"state", I32(1)}}),
       {"speaker spk off"}},
      {"speaker updated without source or state",
       D({{"class", I32(6)}, {"type", I32(2)}}),
       {"speaker  off"}},
      {"speaker added",
       D({{"class", I32(6)},
          {"type", I32(1)},
          {"source", S("spk")},
          {"state", I32(2)}}),
       {}},
      {"speaker removed",
       D({{"class", I32(6)},
          {"type", I32(3)},
          {"source", S("spk")},
          {"state", I32(2)}}),
       {}},
      {"microphone level",
       D({{"class", I32(5)}, {"name", S("mic-volume")}, {"level", U32(37)}}),
       {"mic 37"}},
      {"microphone level missing",
       D({{"class", I32(5)}, {"name", S("mic-volume")}}),
       {"mic 0"}},
      {"another microphone event",
       D({{"class", I32(5)},
          {"name", S("core-audio-start-done")},
          {"level", U32(37)}}),
       {}},
      {"the name in another case",
       D({{"class", I32(5)}, {"name", S("Mic-Volume")}, {"level", U32(37)}}),
       {}},
      {"a microphone event without a name",
       D({{"class", I32(5)}, {"level", U32(37)}}),
       {}},
      {"a name that is no string",
       D({{"class", I32(5)}, {"name", I32(1)}, {"level", U32(37)}}),
       {}},
      {"a camera",
       D({{"class", I32(1)},
          {"type", I32(2)},
          {"source", S("cam")},
          {"state", I32(2)},
          {"name", S("mic-volume")}}),
       {}},
      {"no class at all", D({{"type", I32(2)}, {"state", I32(2)}}), {}},
      {"an event that is no dictionary", I32(6), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CallsFor("event.device", c.event), c.calls);
  }
}

TEST_F(AudioManagerTest, VoiceActivityOfAStreamBecomesItsVolume) {
  const struct {
    const char* what;
    vomrex_variant_t* event;
    std::vector<std::string> calls;
  } cases[] = {
      {"voice activity",
       D({{"type", I32(6)},
          {"name", S("voice-activity")},
          {"source", S("ai-audio-stream")},
          {"volume", I32(35)}}),
       {"volume ai-audio-stream 35"}},
      {"voice activity without a volume",
       D({{"type", I32(6)},
          {"name", S("voice-activity")},
          {"source", S("ai-audio-stream")}}),
       {"volume ai-audio-stream 0"}},
      {"voice activity without a source",
       D({{"type", I32(6)}, {"name", S("voice-activity")}, {"volume", I32(5)}}),
       {"volume  5"}},
      {"the name in another case",
       D({{"type", I32(6)},
          {"name", S("Voice-Activity")},
          {"source", S("ai-audio-stream")},
          {"volume", I32(35)}}),
       {}},
      {"a longer name",
       D({{"type", I32(6)},
          {"name", S("voice-activity-x")},
          {"source", S("ai-audio-stream")},
          {"volume", I32(35)}}),
       {}},
      {"no name",
       D({{"type", I32(6)},
          {"source", S("ai-audio-stream")},
          {"volume", I32(35)}}),
       {}},
      {"an event that is no dictionary", S("voice-activity"), {}},
      {"not a custom stream event",
       D({{"type", I32(2)},
          {"name", S("voice-activity")},
          {"source", S("ai-audio-stream")},
          {"volume", I32(35)}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CallsFor("event.stream", c.event), c.calls);
  }
}

TEST_F(AudioManagerTest, WithoutADelegateEventsAreConsumed) {
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->set_delegate(nullptr); }));
  EXPECT_EQ(CallsFor("event.stream", D({{"type", I32(6)},
                                        {"name", S("voice-activity")},
                                        {"source", S("s-quiet")},
                                        {"volume", I32(12)}})),
            std::vector<std::string>{});
  EXPECT_EQ(CallsFor("event.device", D({{"class", I32(6)},
                                        {"type", I32(2)},
                                        {"source", S("spk")},
                                        {"state", I32(2)}})),
            std::vector<std::string>{});
  EXPECT_EQ(
      CallsFor(
          "event.device",
          D({{"class", I32(5)}, {"name", S("mic-volume")}, {"level", U32(3)}})),
      std::vector<std::string>{});
  EXPECT_EQ(CallsFor("event.channel", D({{"type", I32(2)}, {"state", I32(2)}})),
            std::vector<std::string>{});
  // The stream case still logs.
  EXPECT_EQ(
      log_.Count("[audio manager] on audio stream volume update: s-quiet, 12"),
      1u);
}

TEST_F(AudioManagerTest, OperationsWriteAndReadTheLibrarysPaths) {
  EXPECT_EQ(OnMainLooper([&] { return manager_->RestartMic(); }), 0);
  EXPECT_EQ(Stored("device.mic.restart"), "1");
  ASSERT_TRUE(RunOnMainLooper([&] { manager_->SetModelPath("/models/ai"); }));
  EXPECT_EQ(Stored("preference.audio.server-ai-model-path"), R"("/models/ai")");
  EXPECT_EQ(log_.Count("[audio manager] path = /models/ai ret = 0"), 1u);

  // The default speaker, asked on the main looper and, as the audio engine's
  // decode thread does, elsewhere.
  auto speaker_here = [&] {
    return OnMainLooper([&] { return manager_->GetSystemDefaultSpeaker(); });
  };
  auto speaker_elsewhere = [&] {
    std::string name;
    std::thread([&] { name = manager_->GetSystemDefaultSpeaker(); }).join();
    return name;
  };
  EXPECT_EQ(speaker_here(), "");
  EXPECT_EQ(speaker_elsewhere(), "");
  vomrex::vomrex_data name(S("Speakers (USB)"));
  ASSERT_EQ(vomrex_test_publish_property("device.speaker.system-default",
                                         name.handle()),
            0);
  EXPECT_EQ(speaker_here(), "Speakers (USB)");
  EXPECT_EQ(speaker_elsewhere(), "Speakers (USB)");
}

}  // namespace
}  // namespace audio_manager_test
}  // namespace kevda::av
