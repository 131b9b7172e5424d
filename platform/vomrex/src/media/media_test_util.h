// Signals and measurements shared by the media tests.
#ifndef VOMREX_SRC_MEDIA_MEDIA_TEST_UTIL_H_
#define VOMREX_SRC_MEDIA_MEDIA_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace vomrex::media::testing {

// `frames` frames of a sine at `hz`, interleaved over `channels`, starting at
// frame `first` so that consecutive calls continue the same wave.
inline std::vector<int16_t> Tone(double hz,
                                 int rate,
                                 int channels,
                                 int64_t first,
                                 int frames,
                                 double amplitude = 8000) {
  std::vector<int16_t> out;
  out.reserve(static_cast<size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(first + i) / rate;
    const auto v = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * t)));
    for (int c = 0; c < channels; ++c) {
      out.push_back(v);
    }
  }
  return out;
}

// One channel of interleaved samples.
inline std::vector<double> Channel(std::span<const int16_t> in,
                                   int channels,
                                   int channel) {
  std::vector<double> out;
  for (size_t i = static_cast<size_t>(channel); i < in.size();
       i += static_cast<size_t>(channels)) {
    out.push_back(in[i]);
  }
  return out;
}

// The share of the signal's power at `hz` (Goertzel), 0 to about 1: a pure
// tone at `hz` over whole periods gives 1, silence or another tone near 0.
inline double ToneShare(std::span<const double> x, double hz, int rate) {
  if (x.empty()) {
    return 0;
  }
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0;
  double s2 = 0;
  double energy = 0;
  for (double v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += v * v;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const double n = static_cast<double>(x.size());
  const double mean_square = energy / n;
  return mean_square == 0 ? 0 : (2 * power / (n * n)) / mean_square;
}

inline double Rms(std::span<const double> x) {
  double energy = 0;
  for (double v : x) {
    energy += v * v;
  }
  return x.empty() ? 0 : std::sqrt(energy / static_cast<double>(x.size()));
}

}  // namespace vomrex::media::testing

#endif  // VOMREX_SRC_MEDIA_MEDIA_TEST_UTIL_H_
