// Levels and gain of 16-bit frames: what the "mic-volume" events report and
// how the microphones' master volume is applied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vomrex::devices {

struct FrameLevel {
  float rms = 0;         // 0..1 of full scale
  uint32_t peak = 0;     // largest magnitude, 0..32768
  uint32_t percent = 0;  // the RMS as 0..100
};

FrameLevel MeasureLevel(const int16_t* samples, size_t count);
// Scales the samples by volume / 100 (100 leaves them as they are).
void ApplyGain(int16_t* samples, size_t count, uint32_t volume);

}  // namespace vomrex::devices
