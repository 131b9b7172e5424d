#include "devices/audio_level.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vomrex::devices {

FrameLevel MeasureLevel(const int16_t* samples, size_t count) {
  FrameLevel level;
  if (count == 0)
    return level;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const int32_t s = samples[i];
    sum += static_cast<double>(s) * s;
    level.peak = std::max(level.peak, static_cast<uint32_t>(std::abs(s)));
  }
  level.rms = static_cast<float>(
      std::min(1.0, std::sqrt(sum / static_cast<double>(count)) / 32768.0));
  level.percent = static_cast<uint32_t>(std::lround(level.rms * 100.0f));
  return level;
}

void ApplyGain(int16_t* samples, size_t count, uint32_t volume) {
  if (volume >= 100)
    return;
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(static_cast<int32_t>(samples[i]) *
                                      static_cast<int32_t>(volume) / 100);
}

}  // namespace vomrex::devices
