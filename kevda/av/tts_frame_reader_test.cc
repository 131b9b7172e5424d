#include "kevda/av/tts_frame_reader.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kevda::av {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The session's count against the service's numbers, at the ends of both.
TEST(TTSFrameReaderTest, TheCountStaysInRangeAndGapsRunForward) {
  const struct {
    int32_t last;
    uint64_t seq;
    bool lost;
    int32_t from, to, after;
  } cases[] = {
      {-1, 0, false, 0, 0, 0},
      {4, 5, false, 0, 0, 5},
      {4, 9, true, 5, 8, 9},
      // Repeated or late: no gap, the count follows the number.
      {7, 3, false, 0, 0, 3},
      // Past the count's end: held there, never "no audio yet" (-1), and
      // the gap never ends before it starts.
      {-1, 0xffffffffull, true, 0, kMax, kMax},
      {0, 0x100000001ull, true, 1, kMax, kMax},
      {kMax - 1, kMax, false, 0, 0, kMax},
      {kMax, uint64_t{1} << 40, false, 0, 0, kMax},
      {3, std::numeric_limits<uint64_t>::max(), true, 4, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last << " then " << c.seq);
    const TTSSeqStep step = StepTTSSeq(c.last, c.seq);
    EXPECT_EQ(step.lost, c.lost);
    if (c.lost) {
      EXPECT_EQ(step.from, c.from);
      EXPECT_EQ(step.to, c.to);
    }
    EXPECT_EQ(step.last_seq, c.after);
  }
}

}  // namespace
}  // namespace kevda::av
