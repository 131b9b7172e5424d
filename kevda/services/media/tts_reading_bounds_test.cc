// What a hostile voice service on 127.0.0.1 can make of a reading: frames
// past what the text can need, frames whose audio is not what they
// announce, and a cache that would grow past its bound. Each reading runs
// on the real runtime, over the joined channel, with the test voice
// service sending the frames a case asks for.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/media/tts_file.h"
#include "kevda/services/media/tts_file_manager.h"
#include "kevda/services/media/tts_manager_fixture_for_test.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace tts_reading_bounds_test {
namespace {

namespace fs = std::filesystem;
using base::threading::test::WaitUntil;
using test::kTTSManagerWaitMs;

constexpr int kPcmCodec = 0;
constexpr int kAacCodec = 3;
// 16 kHz mono 16-bit PCM, as the service speaks.
constexpr int kPcmBytesPerSecond = 32000;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kDiscardedEOF[] = "5/403/close timeout";

class TTSReadingBoundsTest : public test::TTSManagerCaseTest {
 protected:
  void SetUp() override {
    adapters_.config->Set(TTSManager::kTimeoutConfigKey,
                          std::string(test::kLongTTSFrameTimeouts));
    TTSManagerCaseTest::SetUp();
    if (!HasFatalFailure())
      Plan(R"("silent": true)");
  }
  void TearDown() override {
    if (manager_) {
      test::SetTTSFrameTimeouts(adapters_, "{}");
      RunMain();
    }
    TTSManagerCaseTest::TearDown();
  }

  // One data frame of `size` zero bytes that announces `duration` ms.
  void Frame(const std::string& id,
             int seq,
             int size,
             int codec = kPcmCodec,
             int duration = 0) {
    ASSERT_TRUE(peer_->Ok(
        R"({"cmd": "tts_frame", "stream": "tts-)" + id +
        R"(", "type": 1, "seq": )" + std::to_string(seq) + R"(, "size": )" +
        std::to_string(size) + R"(, "codec": )" + std::to_string(codec) +
        R"(, "duration": )" + std::to_string(duration) + "}"));
  }
  // The session's end notices, as "<type>/<status>/<message>".
  std::vector<std::string> Ends(const std::string& id) const {
    std::vector<std::string> ends;
    for (const std::string& line : journal_.Lines("eof " + id + " "))
      ends.push_back(line.substr(("eof " + id + " ").size()));
    return ends;
  }
  // A sparse file of `bytes` under the cache, last written `age` ago.
  void SparseFile(const std::string& name,
                  uint64_t bytes,
                  std::chrono::hours age) {
    const std::string path = cache_dir_ + name;
    { std::ofstream out(path, std::ios::binary); }
    fs::resize_file(path, bytes);
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  bool Exists(const std::string& name) const {
    return fs::exists(cache_dir_ + name);
  }
};

// A reading holds what its text can need and no more: audio within the
// bound is cached and ends well; the frame that passes it discards the
// reading at once (its file goes, the delegate hears the failure, the
// service is asked to close) and nothing the service sends later is
// written or ends it again.
TEST_F(TTSReadingBoundsTest, AReadingIsBoundByItsText) {
  // Eight characters: 60 s and 8 s of speech at most.
  constexpr int kFrameSeconds = 10;
  constexpr int kFrameBytes = kFrameSeconds * kPcmBytesPerSecond;
  const struct {
    const char* text;
    int frames;
    bool discarded;
  } cases[] = {
      {"Hi there", 6, false},
      {"Hi again", 7, true},
  };
  // A service that leaves the close unanswered: the handler's close
  // time-out ends its session.
  Plan(R"("silent": true, "answer_close": false)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(TTSFile::ReadingBoundMs(c.text), 68000);
    const TTSUserConfig config = Request(c.text);
    const std::string wav = ContentPath(config) + ".wav";
    const std::string id = PlayHistory(config);
    ASSERT_TRUE(ConfigureReached(id));
    for (int i = 0; i < c.frames; ++i)
      Frame(id, i, kFrameBytes);
    if (!c.discarded) {
      ASSERT_TRUE(CachedReaches(
          id, static_cast<uint64_t>(c.frames) * kFrameSeconds * 1000));
      EndFrame(id, 0);
      ASSERT_TRUE(journal_.WaitFor("eof " + id));
      Settle();
      EXPECT_EQ(Ends(id), std::vector<std::string>{"2/0/"});
      EXPECT_EQ(RecordOf(wav), c.frames * kFrameSeconds * 1000);
      EXPECT_EQ(fs::file_size(wav),
                static_cast<uintmax_t>(c.frames) * kFrameBytes + 44u);
      continue;
    }
    ASSERT_TRUE(journal_.WaitFor("eof " + id));
    Settle();
    EXPECT_EQ(Ends(id), std::vector<std::string>{kDiscardedEOF});
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(manager_->GetDownloadTime(id), 0u);
    ASSERT_TRUE(WaitUntil([&] { return FramesIn(id, 3) > 0; },
                          std::chrono::milliseconds(kTTSManagerWaitMs)))
        << "the service is asked to close";
    // What a service that sends on makes of it: nothing.
    Frame(id, c.frames, kFrameBytes);
    EndFrame(id, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return LogCount("eof after discard dropped, session_id = " + id) > 0;
        },
        std::chrono::milliseconds(kTTSManagerWaitMs)));
    Settle();
    EXPECT_EQ(Ends(id), std::vector<std::string>{kDiscardedEOF});
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(RecordOf(wav), -1);
  }
}

// A frame whose bytes hold other audio than it announces is refused: the
// reading goes on, but with a hole, so its file never counts as complete.
// Frames that agree, or PCM that announces nothing and is measured, are
// taken.
TEST_F(TTSReadingBoundsTest, AFrameMustHoldWhatItAnnounces) {
  const struct {
    const char* name;
    int codec;
    int size;
    int duration;
    uint64_t cached_ms;  // 0: refused
  } cases[] = {
      {"pcm as announced", kPcmCodec, 6400, 200, 200},
      {"pcm announcing nothing", kPcmCodec, 6400, 0, 200},
      {"pcm rounded", kPcmCodec, 6400, 190, 200},
      // The issue's frames: 200 ms announced, 31 s held.
      {"pcm far longer", kPcmCodec, 1000000, 200, 0},
      {"pcm far shorter", kPcmCodec, 640, 200, 0},
      {"aac as announced", kAacCodec, 800, 64, 64},
      {"aac far larger", kAacCodec, 1000000, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTSUserConfig config = Request(c.name);
    const std::string path =
        ContentPath(config) + (c.codec == kAacCodec ? ".aac" : ".wav");
    const std::string id = PlayHistory(config);
    ASSERT_TRUE(ConfigureReached(id));
    Frame(id, 0, c.size, c.codec, c.duration);
    EndFrame(id, 0);
    ASSERT_TRUE(journal_.WaitFor("eof " + id));
    Settle();
    EXPECT_EQ(Ends(id), std::vector<std::string>{"2/0/"});
    EXPECT_EQ(manager_->GetDownloadTime(id), c.cached_ms);
    EXPECT_EQ(RecordOf(path),
              c.cached_ms == 0 ? -1 : static_cast<int64_t>(c.cached_ms));
    EXPECT_TRUE(StopPlay(id));
  }
}

// The cache as a whole stays within its bound: a reading's first audio
// makes room by removing the audio files read longest ago that no session
// holds; when the live readings alone fill it, the new reading is
// discarded and theirs stay.
TEST_F(TTSReadingBoundsTest, TheCacheAsAWholeIsBound) {
  static_assert(TTSFileManager::kMaxCacheBytes == 512 * kMiB);
  SparseFile("oldest.wav", 200 * kMiB, std::chrono::hours(3));
  SparseFile("older.aac", 200 * kMiB, std::chrono::hours(2));
  SparseFile("newest.wav", 200 * kMiB, std::chrono::hours(1));
  SparseFile("notes.bin", 1 * kMiB, std::chrono::hours(4));

  // Frames that are refused make no room: they are never cached. Their
  // refusals make one line and a count, however many the service sends.
  const std::string hostile = PlayHistory(Request("refused frames"));
  ASSERT_TRUE(ConfigureReached(hostile));
  Frame(hostile, 0, 1000000, kPcmCodec, 200);
  Frame(hostile, 1, 1000000, kPcmCodec, 200);
  EndFrame(hostile, 0);
  ASSERT_TRUE(journal_.WaitFor("eof " + hostile));
  EXPECT_TRUE(Exists("oldest.wav"));
  EXPECT_EQ(LogCount("frame refused, its audio disagrees with its duration"),
            1u);
  EXPECT_EQ(LogCount("frames refused = 2, session_id = " + hostile), 1u);
  EXPECT_TRUE(StopPlay(hostile));

  const TTSUserConfig first = Request("make room");
  const std::string id = PlayHistory(first);
  ASSERT_TRUE(ConfigureReached(id));
  Frame(id, 0, 6400);
  ASSERT_TRUE(CachedReaches(id, 200));
  EXPECT_FALSE(Exists("oldest.wav"));
  EXPECT_TRUE(Exists("older.aac"));
  EXPECT_TRUE(Exists("newest.wav"));
  EXPECT_TRUE(Exists("notes.bin")) << "only audio is given up";
  EndFrame(id, 0);
  ASSERT_TRUE(journal_.WaitFor("eof " + id));
  EXPECT_EQ(Ends(id), std::vector<std::string>{"2/0/"});
  EXPECT_TRUE(StopPlay(id));
  Settle();

  // The complete file grown past the bound, and played from the cache: a
  // live reading whose file no new one may take.
  const std::string wav = ContentPath(first) + ".wav";
  ASSERT_GT(RecordOf(wav), 0);
  fs::resize_file(wav, 520 * kMiB);
  const std::string local = PlayHistory(first);
  Settle();
  ASSERT_EQ(LogCount("[tts manager] preprocess local file play, session_id = " +
                     local),
            1u);

  const TTSUserConfig second = Request("no room");
  const std::string refused = PlayHistory(second);
  ASSERT_TRUE(ConfigureReached(refused));
  Frame(refused, 0, 6400);
  ASSERT_TRUE(journal_.WaitFor("eof " + refused));
  Settle();
  EXPECT_EQ(Ends(refused), std::vector<std::string>{kDiscardedEOF});
  EXPECT_FALSE(fs::exists(ContentPath(second) + ".wav"));
  EXPECT_TRUE(Exists("older.aac")) << "nothing is given up for nothing";
  EXPECT_TRUE(Exists("newest.wav"));
  EXPECT_EQ(fs::file_size(wav), 520 * kMiB) << "the live reading's file stays";
}

// The bound of a text counts its characters, not its bytes, and stops at
// the longest reading of all; a reading without text (a history answer
// the service looks up) gets that longest one.
TEST(TTSReadingBoundTest, ReadingBoundMs) {
  const struct {
    std::string text;
    int64_t bound_ms;
  } cases[] = {
      {"", TTSFile::kMaxReadingMs},
      {"Hi", 62000},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 62000},  // two characters, six bytes
      {"\xF0\x9F\x99\x82.", 62000},         // four bytes and one
      {std::string(3540, 'a'), TTSFile::kMaxReadingMs},
      {std::string(3539, 'a'), TTSFile::kMaxReadingMs - 1000},
      {std::string(1000000, 'a'), TTSFile::kMaxReadingMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(TTSFile::ReadingBoundMs(c.text), c.bound_ms);
  }
}

}  // namespace
}  // namespace tts_reading_bounds_test
}  // namespace kevda
