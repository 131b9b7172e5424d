// Tests only: sine tones and a Goertzel filter to find which frequency a
// recording holds.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace vomrex::devices::test {

// `samples` counts per channel, so the result holds samples * channels values, the same one in
// each channel of a frame. `amplitude` must stay within 32767 to fit the cast. At 1000 Hz and a
// rate of 8000, sample 2 is the crest, 16000.
inline std::vector<int16_t> MakeTone(double hz,
                                     uint32_t rate,
                                     size_t samples,
                                     double amplitude = 16000,
                                     uint32_t channels = 1) {
  std::vector<int16_t> out(samples * channels);
  for (size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<int16_t>(std::lround(
        amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) /
                             static_cast<double>(rate))));
    for (uint32_t c = 0; c < channels; ++c)
      out[i * channels + c] = v;
  }
  return out;
}

// A canonical 44-byte-header 16-bit PCM WAV of interleaved samples.
inline std::string WavBytes(uint32_t rate,
                            uint32_t channels,
                            const std::vector<int16_t>& samples) {
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  // Two bytes per sample. The RIFF size leaves out its own first 8 bytes, hence 36 of the 44: 100
  // samples give data 200 and size 236.
  const auto data = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) +
                    le(1, 2) + le(channels, 2) + le(rate, 4) +
                    le(rate * channels * 2, 4) + le(channels * 2, 2) +
                    le(16, 2) + "data" + le(data, 4);
  // Copied in the host's byte order, which matches the format on a little-endian machine.
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

// The power of `hz` in the samples (Goertzel).
inline double Goertzel(const std::vector<int16_t>& samples,
                       uint32_t rate,
                       double hz) {
  const double w = 2 * M_PI * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude, not divided by the length, so compare powers only over equally many
  // samples.
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The strongest frequency between `low` and `high` in steps of `step`.
inline double PeakFrequency(const std::vector<int16_t>& samples,
                            uint32_t rate,
                            double low,
                            double high,
                            double step = 1) {
  // Starting at -1 lets even silence, with power 0, select `low`; ties keep the lower frequency.
  // `step` must be positive for the loop to advance.
  double best = low, best_power = -1;
  for (double hz = low; hz <= high; hz += step) {
    const double power = Goertzel(samples, rate, hz);
    if (power > best_power) {
      best_power = power;
      best = hz;
    }
  }
  return best;
}

inline double Rms(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  // Zero samples give 0 instead of a division by zero. Whole periods of a 16000 sine give about
  // 11314.
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0;
}

}  // namespace vomrex::devices::test
