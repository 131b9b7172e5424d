// The C interface's Opus encoder calls (speech-recognition chunks: 16 kHz,
// one channel, the configured bitrate, 4000-byte output buffers).
#include "media/opus_codec.h"
#include "vomrex/vomrex.h"

vomrex_opus_encoder_t* vomrex_opus_encoder_open(int32_t sample_rate,
                                                int32_t channels,
                                                uint32_t bitrate,
                                                int32_t reserved) {
  return vomrex::media::OpusCallOpen(sample_rate, channels, bitrate, reserved);
}

int32_t vomrex_opus_encode(vomrex_opus_encoder_t* encoder,
                           const void* pcm,
                           uint32_t pcm_size,
                           void* out,
                           uint32_t out_capacity,
                           uint32_t* out_size) {
  return vomrex::media::OpusCallEncode(encoder, pcm, pcm_size, out,
                                       out_capacity, out_size);
}

void vomrex_opus_encoder_close(vomrex_opus_encoder_t* encoder) {
  vomrex::media::OpusCallClose(encoder);
}
