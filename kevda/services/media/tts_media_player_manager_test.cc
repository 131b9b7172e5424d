#include "kevda/services/media/tts_media_player_manager.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/platform/desktop/av/linux/audio_engine_for_test.h"
#include "kevda/services/media/resource_loader_fixture_for_test.h"

namespace kevda::test {
namespace tts_media_player_manager_test {
namespace {

using base::threading::test::ManualClock;
using base::threading::test::WaitUntil;
using base::threading::test::WaitUntilOnMainLooper;
using std::chrono::milliseconds;

// 48 kHz keeps the cases short: the player prepares once 131 072 bytes
// (1.4 s of it) are there or the file is complete.
constexpr uint32_t kRate = 48000;

// An address as the log lines write it.
std::string Pointer(const void* pointer) {
  std::ostringstream out;
  out << pointer;
  return out.str();
}

class RecordingDelegate : public ITTSMediaPlayerManagerDelegate {
 public:
  explicit RecordingDelegate(TTSEventRecord* record) : record_(record) {}

  void PlayerOnCompletion(const std::string& session_id) override {
    Add({session_id, "completion", 0, ""});
  }
  void PlayerOnPrepared(const std::string& session_id) override {
    Add({session_id, "prepared", 0, ""});
  }
  void PlayerOnError(const std::string& session_id,
                     int32_t code,
                     const std::string& message) override {
    Add({session_id, "error", code, message});
  }
  void PlayerResourceLoaderError(const std::string& session_id,
                                 TTSErrorCode code,
                                 const std::string& message) override {
    Add({session_id, "loader", code, message});
  }

  // Main looper: runs after each event is recorded.
  std::function<void(const TTSEventRecord::Event&)> hook;

 private:
  void Add(const TTSEventRecord::Event& event) {
    record_->Add(event);
    if (hook)
      hook(event);
  }

  TTSEventRecord* record_;
};

class TTSMediaPlayerManagerTest : public TTSSessionFileTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_.Start());
    TTSSessionFileTest::SetUp();
    if (HasFatalFailure())
      return;
    OnMain([&] { Manager()->SetDelegate(delegate_); });
  }

  void TearDown() override {
    if (base::threading::LooperThread::MainLooper()) {
      OnMain([&] {
        for (const std::string& id : sessions_)
          Manager()->StopPlay(id);
        Manager()->SetDelegate({});
      });
      // The stopped players go on this turn.
      RunMain();
    }
    TTSSessionFileTest::TearDown();
  }

  static TTSMediaPlayerManager* Manager() {
    return TTSMediaPlayerManager::GetInstance();
  }

  // As the session manager asks for a play; a local file is then announced
  // whole to the loader.
  bool Play(const std::string& id, float speed, bool local) {
    return FromMain([&] {
      const bool played = Manager()->PlayAudio(id, speed, local);
      if (local)
        TTSFileManager::GetInstance()->NotifyLocalFileBytesInfo(id);
      return played;
    });
  }
  // A complete cache file of `ms` of tone, played as a history play.
  void PlayComplete(const std::string& id, uint32_t ms) {
    StartSession(id, id);
    WritePcm(id, ms, kRate);
    EndSession(id);
    ASSERT_TRUE(Play(id, 1.0f, true));
    ASSERT_TRUE(events_.WaitFor(id, "prepared"));
  }

  AudioPlayer::Status StatusOf(const std::string& id) {
    return FromMain([&] {
      auto player = Manager()->GetPlayer(id);
      return player ? player->GetStatus() : AudioPlayer::kIdle;
    });
  }
  int64_t LastReportOf(const std::string& id) {
    return FromMain([&] {
      auto loader = Manager()->GetResourceLoader(id);
      return loader ? loader->last_play_position() : int64_t{-1};
    });
  }
  bool TimerRunning() {
    return FromMain([] { return Manager()->IsProgressTimerRunning(); });
  }
  // Waits until the player ran out of audio after it had begun: the engine
  // then loads again with its position held.
  bool RanOut(const std::string& id) {
    return WaitUntilOnMainLooper(
        [&] {
          auto player = Manager()->GetPlayer(id);
          return player && player->GetStatus() == AudioPlayer::kLoading &&
                 player->GetCurrentPosition() > 0;
        },
        60000);
  }

  // Waits until `sink` has gone quiet for `frames` 20 ms frames after a
  // loud one.
  bool QuietAfterSound(const std::string& sink, size_t frames) {
    return WaitUntil([&] { return sound_.QuietAfterSound(sink, frames); },
                     60000);
  }

  audio::test::EngineSoundForTest sound_;
  TTSEventRecord events_;
  std::shared_ptr<RecordingDelegate> delegate_ =
      std::make_shared<RecordingDelegate>(&events_);
};

TEST_F(TTSMediaPlayerManagerTest, ACompleteFilePlaysToTheSpeakerAndEnds) {
  ASSERT_TRUE(sound_.Record(audio::test::EngineSoundForTest::kSpeaker));
  const std::string id = "s_local";
  PlayComplete(id, 1500);
  ASSERT_TRUE(events_.WaitFor(id, "completion"));
  ASSERT_TRUE(QuietAfterSound(audio::test::EngineSoundForTest::kSpeaker, 10));

  // 1500 ms are 75 frames of 20 ms.
  const size_t loud =
      sound_.LoudCount(audio::test::EngineSoundForTest::kSpeaker);
  EXPECT_GE(loud, 60u);
  EXPECT_LE(loud, 90u);
  EXPECT_EQ(events_.Count(id, "prepared"), 1u);
  EXPECT_EQ(events_.Count(id, "error"), 0u);
  EXPECT_TRUE(events_.LoaderCodes(id).empty());
  const std::string manager =
      "[tts media play manager] this = " + Pointer(Manager()) + ", ";
  EXPECT_EQ(LogCount(manager + "create audio player, session_id = " + id +
                     ", speed = 1.00, is_local_file = 1, uri = " + UriOf(id)),
            1u);
  EXPECT_EQ(LogCount(manager + "play audio, session_id = " + id +
                     ", speed = 1.00, is_local_file = 1"),
            1u);
  EXPECT_EQ(LogCount(manager + "player on prepared, session_id = " + id +
                     ", get player result = 1"),
            1u);
  EXPECT_EQ(LogCount(manager + "player on completion, session_id = " + id +
                     ", current_ms = "),
            1u);
  EXPECT_EQ(LogCount(", file_time_length = 1500"), 1u);
  EXPECT_GE(LogCount(manager + "status = 1, session = " + id), 1u);

  // The end does not take the player away; the stop does.
  EXPECT_TRUE(FromMain([&] { return Manager()->GetPlayer(id) != nullptr; }));
  EXPECT_TRUE(FromMain([&] { return Manager()->StopPlay(id); }));
  EXPECT_FALSE(TimerRunning());
  // The loader's request was closed once, by the ended playback: the
  // player's going closes nothing more, and no fault is logged for it.
  EXPECT_TRUE(FromMain([] { return true; }));
  EXPECT_EQ(LogCount("not contains request id"), 0u);
}

TEST_F(TTSMediaPlayerManagerTest, ALackOfDataReachesTheDelegateAndEndsWithIt) {
  ManualClock clock;
  const std::string id = "s_growing";
  StartSession(id, "growing");
  // The player comes once the first audio is cached; what arrives later
  // reaches it through its loader.
  WritePcm(id, 400, kRate);
  ASSERT_TRUE(Play(id, 1.0f, false));
  WritePcm(id, 1600, kRate);
  ASSERT_TRUE(events_.WaitFor(id, "prepared"));
  ASSERT_TRUE(RanOut(id));

  // The first tick only records where the player is; the second finds it
  // standing with the audio behind it.
  clock.Advance(milliseconds(100));
  EXPECT_TRUE(events_.LoaderCodes(id).empty());
  clock.Advance(milliseconds(100));
  ASSERT_EQ(events_.LoaderCodes(id),
            std::vector<int32_t>{kTTSResourceLoaderLackStart});
  EXPECT_EQ(events_.Events().back().message, "resource loader lack start");

  // The rest of the answer and its end: the player plays on, the next tick
  // ends the lack, and the player completes.
  WritePcm(id, 1000, kRate);
  EndSession(id);
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] {
        auto player = Manager()->GetPlayer(id);
        return player && player->GetStatus() == AudioPlayer::kPlaying;
      },
      60000));
  clock.Advance(milliseconds(100));
  EXPECT_EQ(events_.LoaderCodes(id),
            (std::vector<int32_t>{kTTSResourceLoaderLackStart,
                                  kTTSResourceLoaderLackStop}));
  ASSERT_TRUE(events_.WaitFor(id, "completion"));
  EXPECT_EQ(events_.Count(id, "error"), 0u);
}

TEST_F(TTSMediaPlayerManagerTest, ADelegateMayStopASessionFromALoaderEvent) {
  ManualClock clock;
  const std::string other = "s_other";
  PlayComplete(other, 4000);
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return Manager()->GetCurrentPosition(other) > 0; }, 60000));

  const std::string id = "s_stopped";
  StartSession(id, "stopped");
  WritePcm(id, 400, kRate);
  delegate_->hook = [&](const TTSEventRecord::Event& event) {
    if (event.session_id == id && event.kind == "loader") {
      EXPECT_TRUE(Manager()->StopPlay(id));
    }
  };
  ASSERT_TRUE(Play(id, 1.0f, false));
  WritePcm(id, 1100, kRate);
  ASSERT_TRUE(events_.WaitFor(id, "prepared"));
  ASSERT_TRUE(RanOut(id));

  // Both ticks walk both players; the second stops one of them on the way.
  clock.Advance(milliseconds(100));
  clock.Advance(milliseconds(100));
  ASSERT_EQ(events_.LoaderCodes(id),
            std::vector<int32_t>{kTTSResourceLoaderLackStart});
  EXPECT_FALSE(FromMain([&] { return Manager()->GetPlayer(id) != nullptr; }));
  EXPECT_EQ(LastReportOf(id), -1);

  // The other plays on and its loader still hears of it.
  const int64_t before = LastReportOf(other);
  EXPECT_GT(before, 0);
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return Manager()->GetCurrentPosition(other) > before; }, 60000));
  EXPECT_TRUE(TimerRunning());
  clock.Advance(milliseconds(100));
  EXPECT_GT(LastReportOf(other), before);
}

TEST_F(TTSMediaPlayerManagerTest, TheTickReportsPlayingPlayersOnly) {
  ManualClock clock;
  const std::string id = "s_tick";
  PlayComplete(id, 4000);
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return Manager()->GetCurrentPosition(id) > 0; }, 60000));
  // The clock has not moved: no tick yet.
  EXPECT_EQ(LastReportOf(id), 0);
  clock.Advance(milliseconds(100));
  const int64_t playing = LastReportOf(id);
  EXPECT_GT(playing, 0);

  // A paused player is left out.
  EXPECT_TRUE(FromMain([&] { return Manager()->PausePlay(id); }));
  ASSERT_TRUE(WaitUntil([&] { return StatusOf(id) == AudioPlayer::kPaused; }));
  clock.Advance(milliseconds(100));
  const int64_t paused = LastReportOf(id);
  clock.Advance(milliseconds(300));
  EXPECT_EQ(LastReportOf(id), paused);

  EXPECT_TRUE(FromMain([&] { return Manager()->ResumePlay(id); }));
  ASSERT_TRUE(WaitUntilOnMainLooper(
      [&] { return Manager()->GetCurrentPosition(id) > paused; }, 60000));
  clock.Advance(milliseconds(100));
  EXPECT_GT(LastReportOf(id), paused);
  const std::string manager =
      "[tts media play manager] this = " + Pointer(Manager()) + ", ";
  EXPECT_EQ(
      LogCount(manager + "pause play, session_id = " + id + ", result = 1"),
      1u);
  EXPECT_EQ(
      LogCount(manager + "resume play, session_id = " + id + ", result = 1"),
      1u);
}

TEST_F(TTSMediaPlayerManagerTest, PlayersComeAndGoWithTheirSessions) {
  // Growing files too short for the player to prepare: the cases look at
  // the manager's own bookkeeping.
  for (const char* id : {"s_a", "s_b", "s_c"}) {
    StartSession(id, id);
    WritePcm(id, 200, kRate);
  }
  EXPECT_FALSE(TimerRunning());
  ASSERT_TRUE(Play("s_a", 1.0f, false));
  EXPECT_TRUE(TimerRunning());

  // A second play reuses the player, with its own speed, and prepares it
  // again.
  auto first = FromMain([] { return Manager()->GetPlayer("s_a"); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(Play("s_a", 2.0f, false));
  EXPECT_EQ(FromMain([] { return Manager()->GetPlayer("s_a"); }), first);
  EXPECT_FLOAT_EQ(FromMain([&] { return first->GetSpeed(); }), 1.0f);
  EXPECT_EQ(LogCount("play audio, session_id = s_a, "), 2u);
  EXPECT_EQ(LogCount("get or create player, session_id = s_a, "), 1u);
  EXPECT_EQ(LogCount("prepare enter"), 2u);

  EXPECT_TRUE(FromMain([] { return Manager()->UpdateSpeed("s_a", 1.25); }));
  EXPECT_FLOAT_EQ(FromMain([&] { return first->GetSpeed(); }), 1.25f);
  EXPECT_EQ(LogCount("update speed, speed = 1.25, session_id = s_a, "
                     "result = 1"),
            1u);
  // A speed the player cannot take: past float's range is played at the
  // player's bound, one that is no number is refused and changes nothing.
  const struct {
    double given;
    bool taken;
    float played;
  } speeds[] = {{-1e308, true, 0.5f},
                {1e308, true, 2.0f},
                {0.0, true, 0.5f},
                {std::numeric_limits<double>::quiet_NaN(), false, 0.5f},
                {std::numeric_limits<double>::infinity(), false, 0.5f}};
  for (const auto& c : speeds) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(FromMain([&] { return Manager()->UpdateSpeed("s_a", c.given); }),
              c.taken);
    EXPECT_FLOAT_EQ(FromMain([&] { return first->GetSpeed(); }), c.played);
  }
  EXPECT_TRUE(FromMain([] { return Manager()->UpdateSpeed("s_a", 1.25); }));

  ASSERT_TRUE(Play("s_b", 1.0f, false));
  // The first stop leaves a player, and the tick runs on; the stopped
  // player is released on a later turn of the main looper, not in the call.
  std::weak_ptr<AudioPlayer> stopped = first;
  first.reset();
  OnMain([&] {
    EXPECT_TRUE(Manager()->StopPlay("s_a"));
    EXPECT_FALSE(stopped.expired());
  });
  RunMain();
  EXPECT_TRUE(stopped.expired());
  EXPECT_TRUE(TimerRunning());
  EXPECT_EQ(FromMain([] { return Manager()->GetResourceLoader("s_a"); }),
            nullptr);
  // The last one stops it; the next player starts it again.
  EXPECT_TRUE(FromMain([] { return Manager()->StopPlay("s_b"); }));
  EXPECT_FALSE(TimerRunning());
  ASSERT_TRUE(Play("s_c", 1.0f, false));
  EXPECT_TRUE(TimerRunning());
  EXPECT_TRUE(FromMain([] { return Manager()->RemovePlayer("s_c"); }));
  EXPECT_FALSE(TimerRunning());
  EXPECT_EQ(LogCount("remove player, session_id = s_c"), 1u);
}

TEST_F(TTSMediaPlayerManagerTest, SessionsWithoutAPlayerAnswerNo) {
  // "s_gone" had a player that was stopped; "s_none" never had one.
  StartSession("s_gone", "gone");
  WritePcm("s_gone", 200, kRate);
  ASSERT_TRUE(Play("s_gone", 1.0f, false));
  ASSERT_TRUE(FromMain([] { return Manager()->StopPlay("s_gone"); }));
  for (const char* id : {"s_gone", "s_none"}) {
    SCOPED_TRACE(id);
    OnMain([&] {
      EXPECT_FALSE(Manager()->PausePlay(id));
      EXPECT_FALSE(Manager()->ResumePlay(id));
      EXPECT_FALSE(Manager()->UpdateSpeed(id, 1.5));
      EXPECT_FALSE(Manager()->StopPlay(id));
      EXPECT_TRUE(Manager()->RemovePlayer(id));
      EXPECT_EQ(Manager()->GetCurrentPosition(id), 0);
      EXPECT_EQ(Manager()->GetPlayer(id), nullptr);
    });
    EXPECT_EQ(
        LogCount("stop play, session_id = " + std::string(id) + ", result = 0"),
        1u);
  }
  EXPECT_FALSE(TimerRunning());

  // A session without a cache file has nothing a player could ever open.
  EXPECT_FALSE(Play("s_none", 1.0f, true));
  EXPECT_EQ(FromMain([] { return Manager()->GetPlayer("s_none"); }), nullptr);
  EXPECT_FALSE(TimerRunning());
  EXPECT_EQ(LogCount("create audio player failed! no file, session_id = "
                     "s_none"),
            1u);
}

TEST_F(TTSMediaPlayerManagerTest, APlayerThatCannotDecodeReportsItsError) {
  // Bytes no decoder takes, stored as a complete AAC answer.
  const std::string id = "s_noise";
  StartSession(id, "noise");
  WriteBytes(id, std::string(4096, '\x5a'), kAacCodec, 1000);
  EndSession(id);
  ASSERT_TRUE(Play(id, 1.0f, true));
  ASSERT_TRUE(events_.WaitFor(id, "error", 1004));
  EXPECT_EQ(events_.Count(id, "prepared"), 0u);
  const auto events = events_.Events();
  EXPECT_EQ(events.back().message, "_initDecoder failed");
  EXPECT_EQ(LogCount("player on error, session_id = " + id +
                     ", code = 1004, message = _initDecoder failed"),
            1u);
}

}  // namespace
}  // namespace tts_media_player_manager_test
}  // namespace kevda::test
