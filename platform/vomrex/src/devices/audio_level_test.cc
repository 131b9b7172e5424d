#include "devices/audio_level.h"

#include <gtest/gtest.h>

#include <vector>

#include "devices/tone_for_test.h"

namespace vomrex::devices {
namespace {

TEST(AudioLevelTest, MeasuresRmsPeakAndPercent) {
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
    float rms;
    uint32_t peak;
    uint32_t percent;
  };
  const Case cases[] = {
      {"silence", std::vector<int16_t>(960, 0), 0, 0, 0},
      {"the most negative sample is full scale",
       std::vector<int16_t>(960, -32768), 1.0f, 32768, 100},
      {"a half-scale sine", test::MakeTone(1000, 48000, 960, 16384), 0.3536f,
       16384, 35},
      {"nothing", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameLevel level = MeasureLevel(c.samples.data(), c.samples.size());
    EXPECT_NEAR(level.rms, c.rms, 0.001);
    EXPECT_EQ(level.peak, c.peak);
    EXPECT_EQ(level.percent, c.percent);
  }
}

TEST(AudioLevelTest, GainScalesWithoutWrapping) {
  struct Case {
    uint32_t volume;
    std::vector<int16_t> expected;
  };
  const Case cases[] = {
      {100, {32767, -32768, 7, -7}},
      {150, {32767, -32768, 7, -7}},  // no boost past the samples' own
      {50, {16383, -16384, 3, -3}},
      {0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    std::vector<int16_t> samples = {32767, -32768, 7, -7};
    ApplyGain(samples.data(), samples.size(), c.volume);
    EXPECT_EQ(samples, c.expected);
  }
}

}  // namespace
}  // namespace vomrex::devices
