// Sample-rate conversion between the media leg's 48 kHz and an external
// device's rate (16 kHz for speech devices), through the speex resampler.
#ifndef VOMREX_SRC_MEDIA_RESAMPLER_H_
#define VOMREX_SRC_MEDIA_RESAMPLER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace vomrex::media {

class Resampler {
 public:
  // Null for channels other than 1 or 2, a rate that is not positive, or a
  // quality outside 0 to 10.
  static std::unique_ptr<Resampler> Create(int channels,
                                           int input_rate,
                                           int output_rate,
                                           int quality = 5);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Converts interleaved samples and appends them to *out. The filter's
  // history carries over between calls, so a stream cut into frames comes
  // out as one; the output lags the input by input_latency() frames.
  void Process(std::span<const int16_t> in, std::vector<int16_t>* out);
  int input_latency() const;

 private:
  Resampler(SpeexResamplerState_* state,
            int channels,
            int input_rate,
            int output_rate);

  SpeexResamplerState_* state_;
  int channels_;
  int input_rate_;
  int output_rate_;
};

}  // namespace vomrex::media

#endif  // VOMREX_SRC_MEDIA_RESAMPLER_H_
