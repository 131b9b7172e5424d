#include "kevda/av/media_player.h"
#include "vomrex/vomrex_test_hooks.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"
#include "kevda/av/call_audio_control_sound_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace media_player_test {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

constexpr char kPlayer[] = "call_ai_bgm_player";

// What the callbacks heard, as "volume <source> <n>" and "end <source>";
// main looper only.
struct Heard {
  std::vector<std::string> calls;
  void Install(MediaPlayer& player, bool with_volume = true) {
    if (with_volume) {
      player.SetVolumeCallback([this](const std::string& source, int32_t v) {
        calls.push_back("volume " + source + " " + std::to_string(v));
      });
    }
    player.SetDialogueEndCallback([this](const std::string& source) {
      calls.push_back("end " + source);
    });
  }
};

std::string Stored(const std::string& path) {
  vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
  return Dump(value.handle());
}

std::string PlayerPath(const char* leaf, const char* player = kPlayer) {
  return std::string("device.media-player.") + player + "." + leaf;
}

class MediaPlayerTest : public AvEventsTest {
 protected:
  explicit MediaPlayerTest(bool network = false) : AvEventsTest(network) {}

  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] { player_.reset(); }));
    AvEventsTest::TearDown();
  }

  void Make(const char* name = kPlayer, bool with_volume = true) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      player_ = std::make_shared<MediaPlayer>(name);
      heard_.Install(*player_, with_volume);
    }));
  }

  std::vector<std::string> TakeCalls() {
    return OnMainLooper([&] { return std::exchange(heard_.calls, {}); });
  }

  std::shared_ptr<MediaPlayer> player_;  // main looper
  Heard heard_;                          // main looper
};

// A media-player notification the way the library raises one.
vomrex_variant_t* Notification(const char* source,
                               std::optional<int32_t> volume,
                               std::optional<uint32_t> dialogue_end,
                               int32_t type = 7,
                               int32_t device_class = 7) {
  vomrex_variant_t* e = D({{"type", I32(type)},
                           {"class", I32(device_class)},
                           {"name", S("player-volume")}});
  if (source != nullptr)
    vomrex_variant_dict_set(e, "source",
                            vomrex::vomrex_data(S(source)).handle());
  if (volume)
    vomrex_variant_dict_set(e, "volume",
                            vomrex::vomrex_data(I32(*volume)).handle());
  if (dialogue_end) {
    vomrex_variant_dict_set(e, "dialogue-end",
                            vomrex::vomrex_data(U32(*dialogue_end)).handle());
  }
  return e;
}

TEST_F(MediaPlayerTest, NotificationsReachTheCallbacksVolumeFirst) {
  const std::string p = kPlayer;
  const struct {
    const char* what;
    bool with_volume_callback;
    vomrex_variant_t* event;
    std::vector<std::string> calls;
  } cases[] = {
      {"a volume and the end: the volume first",
       true,
       Notification(kPlayer, 35, 1u),
       {"volume " + p + " 35", "end " + p}},
      {"a dialogue-end of 2 is no end",
       true,
       Notification(kPlayer, 12, 2u),
       {"volume " + p + " 12"}},
      {"another player's notification",
       true,
       Notification("call_ai_audio_player", 35, 1u),
       {}},
      {"no volume callback: the end still comes",
       false,
       Notification(kPlayer, 35, 1u),
       {"end " + p}},
      {"a missing volume reads 0",
       true,
       Notification(kPlayer, std::nullopt, 1u),
       {"volume " + p + " 0", "end " + p}},
      {"a missing source is nobody's", true, Notification(nullptr, 35, 1u), {}},
      {"a device update of the player is no notification",
       true,
       Notification(kPlayer, 35, 1u, /*type=*/2),
       {}},
      {"an external device's custom event",
       true,
       Notification(kPlayer, 35, 1u, 7, VOMREX_DEVICE_EXTERNAL),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Make(kPlayer, c.with_volume_callback);
    Raise("event.device", c.event);
    Deliver();
    EXPECT_EQ(TakeCalls(), c.calls);
    ASSERT_TRUE(RunOnMainLooper([&] { player_.reset(); }));
  }
}

// A callback that lets the player go: the end of the same notification
// still arrives, and nothing after it touches the released player.
TEST_F(MediaPlayerTest, AVolumeCallbackMayReleaseThePlayer) {
  Make();
  ASSERT_TRUE(RunOnMainLooper([&] {
    player_->SetVolumeCallback([this](const std::string&, int32_t) {
      heard_.calls.push_back("volume");
      player_.reset();
    });
  }));
  Raise("event.device", Notification(kPlayer, 35, 1u));
  Deliver();
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{
                             "volume", "end " + std::string(kPlayer)}));
  EXPECT_TRUE(OnMainLooper([&] { return player_ == nullptr; }));
  // Its device went with it.
  EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, kPlayer),
            VOMREX_ERR_NOT_FOUND);
}

TEST_F(MediaPlayerTest, EachSettingKeepsTheOthers) {
  Make();
  EXPECT_EQ(
      OnMainLooper([&] { return player_->SetUri("vs://ai-tts-stream-in"); }),
      0);
  EXPECT_EQ(OnMainLooper([&] { return player_->SetLoop(true); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->SetVolume(20); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->EnableEnergyEvent(true); }), 0);
  EXPECT_EQ(Stored(PlayerPath("setting")),
            R"({"uri": "vs://ai-tts-stream-in", "loop": true, "volume": 20u, )"
            R"("enable-volume-notify": true})");
  EXPECT_EQ(OnMainLooper([&] { return player_->SetLoop(false); }), 0);
  EXPECT_EQ(Stored(PlayerPath("setting")),
            R"({"uri": "vs://ai-tts-stream-in", "loop": false, "volume": 20u, )"
            R"("enable-volume-notify": true})");
  EXPECT_EQ(OnMainLooper([&] { return player_->Preview(true); }), 0);
  EXPECT_EQ(Stored(PlayerPath("preview")), "true");
  // Commands are carried out, not kept.
  EXPECT_EQ(OnMainLooper([&] { return player_->Pause(true); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->Pause(false); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->Flush(); }), 0);
  EXPECT_EQ(log_.Count(", pause player : " + std::string(kPlayer) +
                       " pause : 0 ret = 0"),
            1u);
  EXPECT_EQ(log_.Count("flush player : " + std::string(kPlayer) + " ret = 0"),
            1u);
}

// A player whose device the library refused is still a player: each
// operation answers the library's refusal.
TEST_F(MediaPlayerTest, AnUnknownDeviceAnswersEveryCallWithTheRefusal) {
  // Two players of one name: the second one's add is refused; once the first
  // removed the device, the second one's calls find none.
  Make();
  std::shared_ptr<MediaPlayer> second =
      OnMainLooper([] { return std::make_shared<MediaPlayer>(kPlayer); });
  EXPECT_EQ(log_.Count(", add player " + std::string(kPlayer) +
                       " ret = " + std::to_string(VOMREX_ERR_EXISTS)),
            1u);
  ASSERT_TRUE(RunOnMainLooper([&] { player_.reset(); }));
  const struct {
    const char* what;
    std::function<int32_t()> call;
  } calls[] = {
      {"uri", [&] { return second->SetUri("vs://x"); }},
      {"loop", [&] { return second->SetLoop(true); }},
      {"volume", [&] { return second->SetVolume(5); }},
      {"energy", [&] { return second->EnableEnergyEvent(true); }},
      {"preview", [&] { return second->Preview(true); }},
      {"pause", [&] { return second->Pause(true); }},
      {"flush", [&] { return second->Flush(); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OnMainLooper(c.call), VOMREX_ERR_NOT_FOUND);
  }
  EXPECT_FALSE(OnMainLooper([&] { return second->IsRunning(); }));
  ASSERT_TRUE(RunOnMainLooper([&] { second.reset(); }));
}

TEST_F(MediaPlayerTest, RunningIsAJitterBufferStateOfOne) {
  Make();
  for (int32_t state : {1, 0, 2, 1}) {
    SCOPED_TRACE(state);
    vomrex::vomrex_data value(I32(state));
    ASSERT_EQ(vomrex_test_publish_property(
                  PlayerPath("jitter-buffer-state").c_str(), value.handle()),
              0);
    EXPECT_EQ(OnMainLooper([&] { return player_->IsRunning(); }), state == 1);
  }
  EXPECT_EQ(log_.Count("state not int32!"), 0u);

  // A player whose device is gone has no state: not running, and logged.
  std::shared_ptr<MediaPlayer> ghost =
      OnMainLooper([] { return std::make_shared<MediaPlayer>("ghost"); });
  ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, "ghost"), 0);
  EXPECT_FALSE(OnMainLooper([&] { return ghost->IsRunning(); }));
  EXPECT_EQ(log_.Count("state not int32! player_name = ghost"), 1u);
  ASSERT_TRUE(RunOnMainLooper([&] { ghost.reset(); }));
}

// Over the library's own players, on a sound server of the test's own: the
// default speaker's sink is recorded.
class MediaPlayerSoundTest : public MediaPlayerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_.Start());
    MediaPlayerTest::SetUp();
    ASSERT_TRUE(sound_.RecordSpeaker());
  }

  CallSoundForTest sound_;
};

TEST_F(MediaPlayerSoundTest, AFileLoopsPausesAndFlushesOnTheSpeaker) {
  // Half a second: anything longer on the speaker is the loop.
  const std::string file = sound_.WriteTone("bgm.wav", 440, 500);
  Make();
  EXPECT_EQ(OnMainLooper([&] { return player_->SetUri(file); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->SetLoop(true); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->Preview(true); }), 0);
  // Three times the file, with no gap of a frame.
  EXPECT_NEAR(sound_.SpeakerFrequency(75, 300, 600), 440, 10);
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/false, 75));
  EXPECT_TRUE(OnMainLooper([&] { return player_->IsRunning(); }));

  EXPECT_EQ(OnMainLooper([&] { return player_->Pause(true); }), 0);
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 25));
  EXPECT_TRUE(WaitUntilOnMainLooper([&] { return !player_->IsRunning(); },
                                    kSoundWaitMs));
  // Flushed while paused: what was decoded goes, the file plays on.
  EXPECT_EQ(OnMainLooper([&] { return player_->Flush(); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->Pause(false); }), 0);
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/false, 25));
  const size_t resumed = sound_.RecordedFrames();
  EXPECT_NEAR(sound_.SpeakerFrequency(25, 300, 600, resumed), 440, 10);

  EXPECT_EQ(OnMainLooper([&] { return player_->Preview(false); }), 0);
  EXPECT_TRUE(sound_.SpeakerTurns(/*quiet=*/true, 25));
}

// A file that does not loop: its levels while it plays, then its end, with
// the end's level first; the player stops.
TEST_F(MediaPlayerSoundTest, TheEndOfAFileComesAfterItsLevels) {
  const std::string file = sound_.WriteTone("once.wav", 440, 600);
  Make();
  EXPECT_EQ(OnMainLooper([&] { return player_->SetUri(file); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->EnableEnergyEvent(true); }), 0);
  EXPECT_EQ(OnMainLooper([&] { return player_->Preview(true); }), 0);
  const std::string end = "end " + std::string(kPlayer);
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return !heard_.calls.empty() && heard_.calls.back() == end; },
      kSoundWaitMs));
  Deliver();
  const std::vector<std::string> calls = TakeCalls();
  ASSERT_GE(calls.size(), 4u);
  const std::string volume = "volume " + std::string(kPlayer) + " ";
  // 30 frames, a level every 3 of them, loud; the end's own level is 0.
  for (size_t i = 0; i + 2 < calls.size(); ++i) {
    ASSERT_EQ(calls[i].rfind(volume, 0), 0u) << calls[i];
    EXPECT_GT(std::stoi(calls[i].substr(volume.size())), 10) << calls[i];
  }
  EXPECT_EQ(calls[calls.size() - 2], volume + "0");
  EXPECT_EQ(calls.back(), end);
  EXPECT_FALSE(OnMainLooper([&] { return player_->IsRunning(); }));
  // All of the file reaches the speaker, not only what the sound server had
  // played when the player stopped. Fails while the library closes its
  // playback at the end without playing out what it wrote (6 of 30 frames
  // heard, all 30 pulled).
  EXPECT_NEAR(sound_.SpeakerFrequency(20, 300, 600), 440, 10);
}

}  // namespace
}  // namespace media_player_test
}  // namespace kevda::av
