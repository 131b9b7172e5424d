// The read-aloud session manager on the real runtime: sessions synthesized
// by the test voice service over the joined channel, their audio cached on
// the file looper, their players on a sound server of the case's own.
#include "kevda/services/media/tts_manager.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/tts_handler.h"
#include "kevda/services/media/tts_manager_fixture_for_test.h"
#include "kevda/services/media/tts_peer_for_test.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace tts_manager_test {
namespace {

using base::threading::test::WaitUntil;
using test::kTTSManagerWaitMs;

// 200 ms of 16 kHz mono 16-bit PCM.
constexpr int kFrameBytes = 6400;
constexpr char kSpoken[] = "Read this answer aloud, please.";

// With frame time-outs past every case's own wait (the time-out case sets
// its own); the defaults come back at the end.
class TTSManagerTest : public test::TTSManagerCaseTest {
 protected:
  void SetUp() override {
    // Read by the manager's Init in the fixture's set-up.
    adapters_.config->Set(TTSManager::kTimeoutConfigKey,
                          std::string(test::kLongTTSFrameTimeouts));
    TTSManagerCaseTest::SetUp();
  }
  void TearDown() override {
    if (manager_) {
      test::SetTTSFrameTimeouts(adapters_, "{}");
      RunMain();
    }
    TTSManagerCaseTest::TearDown();
  }
};

// The parts of a session id: prefix, random, timestamp, counter.
std::vector<std::string> IdParts(const std::string& id) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    const size_t end = id.find('_', begin);
    parts.push_back(id.substr(begin, end - begin));
    if (end == std::string::npos)
      return parts;
    begin = end + 1;
  }
}

// Ids count from 1 with an empty prefix until a tiny id is set; a tiny id
// changes the ids made after it; the counter starts at 1 again past its top.
TEST_F(TTSManagerTest, SessionIds) {
  Plan(R"("silent": true)");
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max() - 1;
  const struct {
    const char* name;
    uint64_t counter;
    const char* tiny_id;                // null: none set
    std::vector<std::string> expected;  // prefix and counter of each id
  } cases[] = {
      {"from start", 0, nullptr, {"", "1", "", "2", "", "3"}},
      {"tiny id", 0, "4343", {"4343", "1", "4343", "2"}},
      // A prefix of its own: the first case's sessions still stand, and an
      // id made again past the top with the same prefix, second and
      // random part (one in a hundred) would be refused as taken.
      {"counter top",
       kTop - 1,
       "5151",
       {"5151", std::to_string(kTop), "5151", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTSManagerTestPeer::ResetSessionIds(c.counter);
    if (c.tiny_id)
      TTSManager::SetTinyId(c.tiny_id);
    for (size_t i = 0; i < c.expected.size(); i += 2) {
      const std::string id =
          PlayRealTime(Request(std::string(c.name) + std::to_string(i)));
      const std::vector<std::string> parts = IdParts(id);
      ASSERT_EQ(parts.size(), 4u) << id;
      EXPECT_EQ(parts[0], c.expected[i]) << id;
      EXPECT_EQ(parts[3], c.expected[i + 1]) << id;
      EXPECT_LT(std::stoul(parts[1]), 100u) << id;
      EXPECT_FALSE(parts[2].empty()) << id;
      EXPECT_EQ(parts[2].find_first_not_of("0123456789"), std::string::npos)
          << id;
    }
  }
  // The prefix of a session made before the tiny id changed stays. The
  // counter goes on from a value none of the cases above reached: the first
  // case's sessions still stand, and a count it used, with the empty prefix,
  // in the same second and with the same random part (one in a hundred),
  // would make its id again and be refused as taken.
  TTSManagerTestPeer::ResetSessionIds(1000);
  const std::string before = PlayRealTime(Request("before"));
  TTSManager::SetTinyId("77");
  const std::string after = PlayRealTime(Request("after"));
  EXPECT_EQ(IdParts(before)[0], "");
  EXPECT_EQ(IdParts(after)[0], "77");
  EXPECT_TRUE(StopPlay(before));
  TTSManagerTestPeer::ResetSessionIds();
}

// Frames of 200 ms start the player once speed x 400 ms are cached: at the
// second frame at speed 1.0, at the third at 1.5, at the fourth at 2.0;
// later frames start nothing more.
TEST_F(TTSManagerTest, ThePlayerStartsOnceEnoughAudioIsCached) {
  Plan(R"("silent": true)");
  const struct {
    double speed;
    int starting_frame;  // counted from 1
  } cases[] = {{1.0, 2}, {1.5, 3}, {2.0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    const std::string started_at =
        ", current_file_time = " + std::to_string(200 * c.starting_frame);
    const size_t started_before = LogCount(started_at);
    const std::string id =
        PlayRealTime(Request("speed " + std::to_string(c.speed), c.speed));
    ASSERT_TRUE(ConfigureReached(id));
    for (int frame = 1; frame <= c.starting_frame + 1; ++frame) {
      DataFrame(id, frame - 1, kFrameBytes);
      ASSERT_TRUE(CachedReaches(id, 200u * static_cast<uint64_t>(frame)));
      EXPECT_EQ(PlayAudios(id, false), frame < c.starting_frame ? 0u : 1u)
          << "after frame " << frame;
    }
    EXPECT_EQ(LogCount("[tts manager] write data callback, session_id = " + id +
                       ", speed = "),
              1u);
    EXPECT_EQ(LogCount(started_at), started_before + 1);
    EXPECT_TRUE(HasPlayer(id));
    EXPECT_TRUE(StopPlay(id));
    EXPECT_FALSE(HasPlayer(id));
  }
}

// How a stream's end is recorded and reported: a complete answer below the
// threshold plays from its whole file when the end arrives; the server's
// negative statuses are mapped (-100 to 200, -4 to 207) and others kept; a
// stream that did not end well plays nothing and leaves no record.
TEST_F(TTSManagerTest, TheEndOfAStream) {
  Plan(R"("silent": true)");
  const struct {
    const char* name;
    std::vector<int> frames;  // bytes of each data frame
    int status;
    const char* eof;  // type/status/message the delegate hears
    bool plays;
    int64_t record;  // -1: none
  } cases[] = {
      {"300 ms", {kFrameBytes, kFrameBytes / 2}, 0, "2/0/", true, 300},
      {"-100", {kFrameBytes}, -100, "2/200/", false, -1},
      {"-4", {}, -4, "2/207/", false, -1},
      {"-5", {}, -5, "2/-5/", false, -1},
      {"101", {kFrameBytes}, 101, "2/101/", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTSUserConfig config = Request(c.name);
    const std::string id = PlayHistory(config);
    ASSERT_TRUE(ConfigureReached(id));
    uint64_t cached = 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      DataFrame(id, static_cast<int>(i), c.frames[i]);
      cached += static_cast<uint64_t>(c.frames[i]) * 1000 / 32000;
      ASSERT_TRUE(CachedReaches(id, cached));
    }
    EXPECT_EQ(PlayAudios(id, false) + PlayAudios(id, true), 0u);
    EndFrame(id, c.status);
    ASSERT_TRUE(journal_.WaitFor("eof " + id));
    Settle();
    EXPECT_EQ(journal_.Lines("eof " + id),
              std::vector<std::string>{"eof " + id + " " + c.eof});
    EXPECT_EQ(PlayAudios(id, true), c.plays ? 1u : 0u);
    EXPECT_EQ(PlayAudios(id, false), 0u);
    EXPECT_EQ(HasPlayer(id), c.plays);
    EXPECT_EQ(RecordOf(ContentPath(config) + ".wav"), c.record);
    EXPECT_TRUE(StopPlay(id));
  }
  EXPECT_EQ(TTSManager::MapServerEOFStatus(-106), 206);
  EXPECT_EQ(TTSManager::MapServerEOFStatus(-107), -107);
}

// A history play of content whose file is complete plays it at once: no
// synthesis (no configure frame reaches the service), the player asked
// with the local-file flag. A real-time play of the same content
// synthesizes anew.
TEST_F(TTSManagerTest, ACompleteFileIsPlayedWithoutSynthesis) {
  const TTSUserConfig config = Request(kSpoken);
  const std::string first = PlayHistory(config);
  ASSERT_TRUE(journal_.WaitFor("eof " + first));
  EXPECT_EQ(journal_.Lines("eof " + first)[0], "eof " + first + " 2/0/");
  EXPECT_TRUE(StopPlay(first));
  Settle();
  const std::string wav = ContentPath(config) + ".wav";
  ASSERT_GT(RecordOf(wav), 0);

  const size_t configures = AllConfigures();
  const std::string again = PlayHistory(config);
  Settle();
  EXPECT_EQ(LogCount("[tts manager] preprocess local file play, session_id = " +
                     again),
            1u);
  EXPECT_EQ(LogCount("play_type = 2"), 1u);
  EXPECT_TRUE(HasPlayer(again));
  ASSERT_TRUE(journal_.WaitFor("prepared " + again));
  EXPECT_EQ(FramesIn(again, 0), 0u);
  EXPECT_EQ(AllConfigures(), configures);
  EXPECT_TRUE(StopPlay(again));

  const std::string live = PlayRealTime(config);
  ASSERT_TRUE(ConfigureReached(live));
  EXPECT_TRUE(StopPlay(live));
}

// StopPlay ends the handler's session, stops the player and lets the file
// go unless it is complete; a second stop, or a stop of an unknown id,
// answers false.
TEST_F(TTSManagerTest, StopPlay) {
  const struct {
    const char* name;
    const char* plan;
    bool complete;
  } cases[] = {
      {"complete", "", true},
      {"stalled", R"("frames": 3, "end": false)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan(c.plan);
    const TTSUserConfig config = Request(std::string(kSpoken) + c.name);
    const std::string id = PlayHistory(config);
    if (c.complete) {
      ASSERT_TRUE(journal_.WaitFor("eof " + id));
    } else {
      ASSERT_TRUE(CachedReaches(id, 600));
    }
    ASSERT_TRUE(WaitUntil([&] { return HasPlayer(id); }, kTTSManagerWaitMs));
    const std::string wav = ContentPath(config) + ".wav";
    ASSERT_TRUE(std::filesystem::exists(wav));
    EXPECT_TRUE(StopPlay(id));
    EXPECT_FALSE(HasPlayer(id));
    Settle();
    EXPECT_EQ(std::filesystem::exists(wav), c.complete);
    EXPECT_EQ(RecordOf(wav) > 0, c.complete);
    if (!c.complete) {
      // The handler's session was still open: it got its close frame.
      EXPECT_TRUE(
          WaitUntil([&] { return FramesIn(id, 3) == 1; }, kTTSManagerWaitMs));
    }
    EXPECT_FALSE(StopPlay(id));
  }
  EXPECT_FALSE(StopPlay("_1_2_3"));
  Plan("");
}

// A session that the delegate stops from its end-of-stream notice gets no
// player, even though the end found a short answer ready to play.
TEST_F(TTSManagerTest, AStopFromTheEndNoticeLeavesNoPlayer) {
  Plan(R"("silent": true)");
  // Set and cleared on the main looper, where the journal calls it.
  OnMain([&] {
    journal_.on_line = [&](const std::string& line) {
      if (line.rfind("eof ", 0) == 0)
        manager_->StopPlay(line.substr(4, line.find(' ', 4) - 4));
    };
  });
  const std::string id = PlayHistory(Request("short"));
  ASSERT_TRUE(ConfigureReached(id));
  DataFrame(id, 0, kFrameBytes);
  ASSERT_TRUE(CachedReaches(id, 200));
  EndFrame(id, 0);
  ASSERT_TRUE(journal_.WaitFor("eof " + id));
  Settle();
  EXPECT_FALSE(HasPlayer(id));
  EXPECT_EQ(PlayAudios(id, true), 0u);
  EXPECT_FALSE(StopPlay(id));
  OnMain([&] { journal_.on_line = nullptr; });
}

// Two history plays of one answer: the older session is named to the
// delegate. When both would share one cache file, the older one is stopped
// first (its stream closed), so the newer one's file is whole and stays,
// whatever becomes of the older one.
TEST_F(TTSManagerTest, AnOlderSessionOfTheSameContent) {
  const struct {
    const char* name;
    const char* voice;  // of the newer play
    bool same_file;
  } cases[] = {
      {"same file", test::TTSFileCacheTest::kVoice, true},
      {"other voice", "302", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTSUserConfig config = Request(std::string(kSpoken) + c.name);
    Plan(R"("frames": 2, "end": false)");
    const std::string older = PlayHistory(config);
    ASSERT_TRUE(CachedReaches(older, 400));
    Plan("");
    OnMain([&] { manager_->UpdateVoice(c.voice, kSource); });
    const std::string newer = PlayHistory(config);
    OnMain([&] { manager_->UpdateVoice(kVoice, kSource); });
    EXPECT_EQ(journal_.Lines("old "), std::vector<std::string>{"old " + older});
    ASSERT_TRUE(journal_.WaitFor("eof " + newer));
    EXPECT_EQ(journal_.Lines("eof " + newer),
              std::vector<std::string>{"eof " + newer + " 2/0/"});
    Settle();
    // The business model stops the older session when told.
    EXPECT_EQ(StopPlay(older), !c.same_file);
    if (c.same_file) {
      EXPECT_TRUE(WaitUntil([&] { return FramesIn(older, 3) == 1; },
                            kTTSManagerWaitMs));
    }
    Settle();
    const std::string wav = ContentPath(config, c.voice) + ".wav";
    EXPECT_TRUE(std::filesystem::exists(wav));
    EXPECT_EQ(RecordOf(wav), static_cast<int64_t>(FromMain([&] {
                return manager_->GetDownloadTime(newer);
              })));
    EXPECT_TRUE(StopPlay(newer));
    journal_.Clear();
  }
}

// The player manager's events go to the delegate as they came, except
// the loader's events of a real-time session, whose page shows no loading.
TEST_F(TTSManagerTest, PlayerEventsReachTheDelegate) {
  Plan(R"("silent": true)");
  TTSUserConfig live_config = Request("live");
  live_config.realtime_play = true;
  const std::string history = PlayHistory(Request("history"));
  const std::string live = PlayRealTime(live_config);
  OnMain([&] {
    for (const std::string& id : {history, live}) {
      manager_->PlayerOnPrepared(id);
      manager_->PlayerOnError(id, 7, "broken");
      manager_->PlayerOnCompletion(id);
      for (TTSErrorCode code :
           {kTTSResourceLoaderLackStart, kTTSResourceLoaderLackStop,
            kTTSResourceLoaderLackTimeout})
        manager_->PlayerResourceLoaderError(id, code, "lack");
    }
  });
  const auto expected = [](const std::string& id, bool loader) {
    std::vector<std::string> lines = {"prepared " + id, "error " + id + " 7",
                                      "completion " + id};
    if (loader) {
      for (const char* code : {"300", "301", "302"})
        lines.push_back("loader " + id + " " + code);
    }
    return lines;
  };
  std::vector<std::string> heard;
  for (const std::string& line : journal_.Lines()) {
    if (line.rfind("eof ", 0) != 0)
      heard.push_back(line);
  }
  std::vector<std::string> want = expected(history, true);
  const std::vector<std::string> live_lines = expected(live, false);
  want.insert(want.end(), live_lines.begin(), live_lines.end());
  EXPECT_EQ(heard, want);
  EXPECT_EQ(LogCount("realtime play not show loading"), 3u);
}

// Without a signed-in user there is no cache directory: the play is
// refused, nothing is synthesized and nothing lands in the working
// directory.
TEST_F(TTSManagerTest, NoUserNoPlay) {
  const std::vector<std::string> before = CacheNamesInWorkingDir();
  SignOut();
  const size_t configures = AllConfigures();
  const std::string id = PlayHistory(Request("nobody"), /*expect=*/false);
  Settle();
  EXPECT_EQ(LogCount("[tts manager] preprocess play failed! no cache file, "
                     "session_id = " +
                     id),
            1u);
  EXPECT_FALSE(StopPlay(id));
  EXPECT_EQ(AllConfigures(), configures);
  EXPECT_EQ(CacheNamesInWorkingDir(), before);
}

// A speed the players cannot play at (not a number, or past float's range
// on its way to the player) is refused before anything is set up: nothing
// is synthesized and no session is left. Its bounds themselves play.
TEST_F(TTSManagerTest, APlayAtASpeedOutOfRangeIsRefused) {
  const struct {
    const char* what;
    double speed;
    bool plays;
  } cases[] = {
      {"not a number", std::numeric_limits<double>::quiet_NaN(), false},
      {"infinite", std::numeric_limits<double>::infinity(), false},
      {"minus infinite", -std::numeric_limits<double>::infinity(), false},
      {"past float", 1e300, false},
      {"negative", -1.0, false},
      {"below the slowest", 0.49, false},
      {"above the fastest", 2.01, false},
      {"the slowest", 0.5, true},
      {"the fastest", 2.0, true},
      {"none named", 0.0, true},
  };
  Plan(R"("silent": true)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t configures = AllConfigures();
    for (const bool history : {false, true}) {
      const std::string id =
          Play(Request(std::string("speed ") + c.what + (history ? " h" : " r"),
                       c.speed),
               history, c.plays);
      if (c.plays) {
        ASSERT_TRUE(ConfigureReached(id));
        EXPECT_TRUE(StopPlay(id));
        continue;
      }
      EXPECT_EQ(LogCount("[tts manager] preprocess play failed! speed out of "
                         "range, session_id = " +
                         id),
                1u);
      EXPECT_FALSE(StopPlay(id));
    }
    if (!c.plays) {
      Settle();
      EXPECT_EQ(AllConfigures(), configures);
    }
  }
}

// The real handler, except that no session can be set up: the library
// refuses its devices' paths. The result (-104) lies in the range of the
// server's statuses that are mapped, which a library result must not be.
class RefusingTTSHandler : public av::TTSHandler {
 public:
  int32_t Begin(const av::TTSSessionParam&) override {
    return VOMREX_ERR_UNKNOWN_PATH;
  }
};

// A session the handler cannot set up still ends: as the handler's own end
// (type 5) with the library's result, unmapped, through the cache file to
// the delegate.
TEST_F(TTSManagerTest, AFailedBeginEndsTheSession) {
  OnMain([&] {
    manager_->SetDelegate(nullptr);
    manager_ =
        std::make_shared<TTSManager>(std::make_shared<RefusingTTSHandler>());
    manager_->Init();
    manager_->SetDelegate(&journal_);
  });
  const std::string id = PlayRealTime(Request("no devices"));
  ASSERT_TRUE(journal_.WaitFor("eof " + id));
  EXPECT_EQ(journal_.Lines("eof " + id),
            std::vector<std::string>{"eof " + id + " 5/" +
                                     std::to_string(VOMREX_ERR_UNKNOWN_PATH) +
                                     "/tts begin failed"});
  EXPECT_EQ(LogCount("[tts manager] tts begin failed, session_id = " + id), 1u);
  EXPECT_TRUE(StopPlay(id));
}

// A manager made again (as by a media service made anew) is set up before
// the older one goes: the older one's going leaves the newer one the
// player's events.
TEST_F(TTSManagerTest, AnOlderManagerGoingLeavesTheNewerOneThePlayersEvents) {
  const TTSUserConfig config = Request(kSpoken);
  const std::string first = PlayHistory(config);
  ASSERT_TRUE(journal_.WaitFor("eof " + first));
  EXPECT_TRUE(StopPlay(first));
  Settle();
  OnMain([&] {
    auto newer = std::make_shared<TTSManager>();
    newer->Init();
    newer->UpdateVoice(kVoice, kSource);
    manager_->SetDelegate(nullptr);
    newer->SetDelegate(&journal_);
    manager_ = std::move(newer);
  });
  // The complete file plays without synthesis: the player's prepared event
  // is the newer manager's to tell.
  const std::string again = PlayHistory(config);
  ASSERT_TRUE(journal_.WaitFor("prepared " + again));
  EXPECT_TRUE(StopPlay(again));
}

// The frame time-outs of the remote configuration reach the handler: four
// integers, each defaulted when absent or not a usable integer; an empty
// value or one that is not JSON changes nothing.
TEST_F(TTSManagerTest, TimeOutConfiguration) {
  const struct {
    const char* value;
    const char* expected;  // the handler's line; null: none
    int32_t inter_frame_ms;
  } cases[] = {
      {R"({"kevda_tts_first_frame_with_think_time_out": 1000,
           "kevda_tts_first_frame_without_think_time_out": 2000,
           "kevda_tts_inner_frame_time_out": 3000,
           "kevda_tts_close_time_out": 4000})",
       "1000, 2000, 3000, 4000", 3000},
      {R"({"kevda_tts_inner_frame_time_out": "7000"})",
       "120000, 10000, 10000, 5000", 10000},
      {R"({"kevda_tts_inner_frame_time_out": 6000,
           "kevda_tts_close_time_out": -1,
           "kevda_tts_first_frame_with_think_time_out": 1.5,
           "kevda_tts_first_frame_without_think_time_out": 9999999999})",
       "120000, 10000, 6000, 5000", 6000},
      {"", nullptr, 6000},
      {"not json", nullptr, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const size_t lines = LogCount("[tts handler] update timeout config: ");
    const size_t parse_failures = LogCount("[tts handler] json parse failed!");
    adapters_.config->Set(TTSManager::kTimeoutConfigKey, std::string(c.value));
    adapters_.config->Fire(TTSManager::kTimeoutConfigKey,
                           TTSManager::kTimeoutConfigKey);
    RunMain();
    if (c.expected) {
      EXPECT_EQ(LogCount(std::string("[tts handler] update timeout config: ") +
                         c.expected),
                1u);
    } else {
      EXPECT_EQ(LogCount("[tts handler] update timeout config: "), lines);
    }
    EXPECT_EQ(LogCount("[tts handler] json parse failed!"),
              parse_failures + (std::string(c.value) == "not json" ? 1 : 0));
    EXPECT_EQ(av::TTSHandler::InterFrameTimeoutMs(), c.inter_frame_ms);
  }
  // Another key is not this manager's.
  adapters_.config->Set(TTSManager::kTimeoutConfigKey, std::string("{}"));
  const size_t lines = LogCount("[tts handler] update timeout config: ");
  adapters_.config->Fire(TTSManager::kTimeoutConfigKey, "media.tts.other");
  RunMain();
  EXPECT_EQ(LogCount("[tts handler] update timeout config: "), lines);
  // The handler's time-outs are the process's: the defaults again.
  adapters_.config->Fire(TTSManager::kTimeoutConfigKey,
                         TTSManager::kTimeoutConfigKey);
  RunMain();
  EXPECT_EQ(av::TTSHandler::InterFrameTimeoutMs(), 10000);
}

}  // namespace
}  // namespace tts_manager_test
}  // namespace kevda
