// The road of one read-aloud answer, end to end on the real runtime: the
// history play synthesized by the test voice service with espeak-ng over
// the joined channel, cached on the file looper, played by the read-aloud
// player on the sound server's output "spk" and recorded there; then the
// same play again, from the cache alone.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/media/tts_manager_fixture_for_test.h"

namespace kevda {
// Named: the unity build puts several test files into one unit.
namespace tts_manager_road_test {
namespace {

using base::threading::test::WaitUntil;
using test::kTTSManagerWaitMs;

constexpr char kSpk[] = "spk";
// Short, as the case plays it twice in real time, but not so short that
// the quiet around the words weighs against the measured length.
constexpr char kAnswer[] = "The weather is mild today, with light wind.";
constexpr int64_t kRecordFrameMs = 20;

class TTSManagerRoadTest : public test::TTSManagerCaseTest {
 protected:
  // Milliseconds from the first loud 20 ms frame recorded on "spk" since
  // frame `from` to the last one; 0 when none was loud.
  int64_t LoudSpanMs(size_t from) const {
    const std::vector<bool> loud = sound_.LoudFrames(kSpk);
    int64_t first = -1;
    int64_t last = -1;
    for (size_t i = from; i < loud.size(); ++i) {
      if (!loud[i])
        continue;
      if (first < 0)
        first = static_cast<int64_t>(i);
      last = static_cast<int64_t>(i);
    }
    return first < 0 ? 0 : (last - first + 1) * kRecordFrameMs;
  }
  size_t RecordedFrames() const { return sound_.LoudFrames(kSpk).size(); }
  // Waits until "spk" has been quiet for half a second after sound.
  bool Quiet(size_t from) {
    return WaitUntil([&] { return sound_.QuietAfterSound(kSpk, 25, from); },
                     kTTSManagerWaitMs);
  }
};

// The answer is heard on "spk" for as long as espeak-ng spoke it (within
// 20 %); played again, it comes from the complete cache file: the voice
// service hears no synthesis request, and the sound starts at once (the
// time is measured and printed; bounds on it belong to a benchmark).
TEST_F(TTSManagerRoadTest, AHistoryAnswerIsHeardThenPlayedFromTheCache) {
  ASSERT_TRUE(sound_.Record(kSpk));
  const TTSUserConfig config = Request(kAnswer);
  const std::string wav = ContentPath(config) + ".wav";

  const struct {
    const char* name;
    bool synthesized;
  } plays[] = {{"synthesized", true}, {"from the cache", false}};
  for (const auto& play : plays) {
    SCOPED_TRACE(play.name);
    const size_t from = RecordedFrames();
    const size_t configures = AllConfigures();
    const size_t spoken = peer_->Entries("tts_spoken").size();
    const auto start = std::chrono::steady_clock::now();
    const std::string id = PlayHistory(config);
    ASSERT_TRUE(journal_.WaitFor("prepared " + id));
    const auto prepared = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return sound_.LoudCount(kSpk, from) > 0; },
                          kTTSManagerWaitMs));
    const auto heard = std::chrono::steady_clock::now();
    ASSERT_TRUE(journal_.WaitFor("completion " + id));
    ASSERT_TRUE(Quiet(from));

    const int64_t length = RecordOf(wav);
    ASSERT_GT(length, 500) << "the espeak-ng length in the cache record";
    const int64_t span = LoudSpanMs(from);
    EXPECT_GE(span, length * 8 / 10) << "length " << length;
    EXPECT_LE(span, length * 12 / 10) << "length " << length;
    if (play.synthesized) {
      EXPECT_EQ(FramesIn(id, 0), 1u);
      EXPECT_EQ(journal_.Lines("eof " + id),
                std::vector<std::string>{"eof " + id + " 2/0/"});
    } else {
      EXPECT_EQ(FramesIn(id, 0), 0u);
      EXPECT_EQ(AllConfigures(), configures);
      EXPECT_EQ(peer_->Entries("tts_spoken").size(), spoken);
      const auto ms = [&](auto until) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                     start)
            .count();
      };
      RecordProperty("local_prepared_ms", std::to_string(ms(prepared)));
      RecordProperty("local_heard_ms", std::to_string(ms(heard)));
      std::printf(
          "[ local play ] prepared after %lld ms, heard after %lld ms\n",
          static_cast<long long>(ms(prepared)),
          static_cast<long long>(ms(heard)));
    }
    EXPECT_TRUE(StopPlay(id));
    Settle();
    EXPECT_GT(RecordOf(wav), 0) << "a complete file stays after the stop";
  }
}

}  // namespace
}  // namespace tts_manager_road_test
}  // namespace kevda
