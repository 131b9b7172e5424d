#include "media/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <climits>

namespace vomrex::media {

std::unique_ptr<Resampler> Resampler::Create(int channels,
                                             int input_rate,
                                             int output_rate,
                                             int quality) {
  if ((channels != 1 && channels != 2) || input_rate <= 0 || output_rate <= 0 ||
      quality < 0 || quality > 10) {
    return nullptr;
  }
  int error = RESAMPLER_ERR_SUCCESS;
  SpeexResamplerState* state = speex_resampler_init(
      static_cast<spx_uint32_t>(channels),
      static_cast<spx_uint32_t>(input_rate),
      static_cast<spx_uint32_t>(output_rate), quality, &error);
  if (state == nullptr || error != RESAMPLER_ERR_SUCCESS) {
    if (state != nullptr) {
      speex_resampler_destroy(state);
    }
    return nullptr;
  }
  return std::unique_ptr<Resampler>(
      new Resampler(state, channels, input_rate, output_rate));
}

Resampler::Resampler(SpeexResamplerState_* state,
                     int channels,
                     int input_rate,
                     int output_rate)
    : state_(state),
      channels_(channels),
      input_rate_(input_rate),
      output_rate_(output_rate) {}

Resampler::~Resampler() {
  speex_resampler_destroy(state_);
}

void Resampler::Process(std::span<const int16_t> in,
                        std::vector<int16_t>* out) {
  const size_t channels = static_cast<size_t>(channels_);
  size_t frames_left = in.size() / channels;
  const int16_t* from = in.data();
  while (frames_left > 0) {
    // Room for this call's share plus the filter's rounding.
    const size_t chunk = std::min<size_t>(frames_left, 1u << 20);
    const size_t room = chunk * static_cast<size_t>(output_rate_) /
                            static_cast<size_t>(input_rate_) +
                        16;
    const size_t start = out->size();
    out->resize(start + room * channels);
    spx_uint32_t in_frames = static_cast<spx_uint32_t>(chunk);
    spx_uint32_t out_frames = static_cast<spx_uint32_t>(room);
    speex_resampler_process_interleaved_int(state_, from, &in_frames,
                                            out->data() + start, &out_frames);
    out->resize(start + static_cast<size_t>(out_frames) * channels);
    if (in_frames == 0) {
      break;  // no progress: never loop forever on a refusing filter
    }
    from += static_cast<size_t>(in_frames) * channels;
    frames_left -= in_frames;
  }
}

int Resampler::input_latency() const {
  return speex_resampler_get_input_latency(state_);
}

}  // namespace vomrex::media
