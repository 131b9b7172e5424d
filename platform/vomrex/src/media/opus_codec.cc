#include "media/opus_codec.h"

#include <opus.h>

#include <algorithm>
#include <climits>
#include <cstring>

// The handle of the C interface: one libopus encoder and a sample buffer of
// the longest frame libopus takes, so that an encode allocates nothing.
struct vomrex_opus_encoder {
  OpusEncoder* encoder = nullptr;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  std::vector<int16_t> samples;
};

namespace vomrex::media {
namespace {

// 120 ms, the longest frame libopus encodes.
int MaxFrameSamples(int32_t sample_rate) {
  return sample_rate / 1000 * 120;
}

bool IsOpusRate(int32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 ||
         rate == 48000;
}

}  // namespace

vomrex_opus_encoder_t* OpusCallOpen(int32_t sample_rate,
                                    int32_t channels,
                                    uint32_t bitrate,
                                    int32_t reserved) {
  if (reserved != 0 || !IsOpusRate(sample_rate) ||
      (channels != 1 && channels != 2) || bitrate == 0 ||
      bitrate > static_cast<uint32_t>(INT32_MAX)) {
    return nullptr;
  }
  int error = OPUS_OK;
  // Speech to a recogniser: the VoIP tuning favours intelligibility.
  OpusEncoder* encoder =
      opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_VOIP, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    return nullptr;
  }
  if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(static_cast<int32_t>(
                                    bitrate))) != OPUS_OK) {
    opus_encoder_destroy(encoder);
    return nullptr;
  }
  auto* handle = new vomrex_opus_encoder;
  handle->encoder = encoder;
  handle->sample_rate = sample_rate;
  handle->channels = channels;
  handle->samples.resize(static_cast<size_t>(MaxFrameSamples(sample_rate)) *
                         static_cast<size_t>(channels));
  return handle;
}

int32_t OpusCallEncode(vomrex_opus_encoder_t* encoder,
                       const void* pcm,
                       uint32_t pcm_size,
                       void* out,
                       uint32_t out_capacity,
                       uint32_t* out_size) {
  if (out_size != nullptr) {
    *out_size = 0;
  }
  if (encoder == nullptr || pcm == nullptr || out == nullptr ||
      out_size == nullptr || out_capacity == 0) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  const uint32_t bytes_per_frame =
      2u * static_cast<uint32_t>(encoder->channels);
  if (pcm_size == 0 || pcm_size % bytes_per_frame != 0 ||
      pcm_size > encoder->samples.size() * sizeof(int16_t)) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  // The caller's bytes need not be aligned for int16_t.
  std::memcpy(encoder->samples.data(), pcm, pcm_size);
  const int frame_size = static_cast<int>(pcm_size / bytes_per_frame);
  const opus_int32 capacity = static_cast<opus_int32>(
      std::min<uint32_t>(out_capacity, static_cast<uint32_t>(INT32_MAX)));
  // libopus refuses durations other than 2.5, 5, 10, 20, 40, 60, 80, 100
  // and 120 ms itself.
  const opus_int32 written =
      opus_encode(encoder->encoder, encoder->samples.data(), frame_size,
                  static_cast<unsigned char*>(out), capacity);
  if (written <= 0) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  *out_size = static_cast<uint32_t>(written);
  return VOMREX_OK;
}

void OpusCallClose(vomrex_opus_encoder_t* encoder) {
  if (encoder == nullptr) {
    return;
  }
  opus_encoder_destroy(encoder->encoder);
  delete encoder;
}

std::unique_ptr<OpusFrameEncoder> OpusFrameEncoder::Create(int channels,
                                                           int32_t bitrate) {
  if ((channels != 1 && channels != 2) || bitrate <= 0) {
    return nullptr;
  }
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kMediaSampleRate, channels,
                                             OPUS_APPLICATION_VOIP, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    return nullptr;
  }
  if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1)) != OPUS_OK ||
      // FEC data is only written for an expected loss above 0; until the
      // first receiver report says otherwise, plan for a lossy path.
      opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(10)) != OPUS_OK) {
    opus_encoder_destroy(encoder);
    return nullptr;
  }
  return std::unique_ptr<OpusFrameEncoder>(
      new OpusFrameEncoder(encoder, channels));
}

OpusFrameEncoder::OpusFrameEncoder(OpusEncoder* encoder, int channels)
    : encoder_(encoder), channels_(channels) {}

OpusFrameEncoder::~OpusFrameEncoder() {
  opus_encoder_destroy(encoder_);
}

std::vector<uint8_t> OpusFrameEncoder::Encode(std::span<const int16_t> frame) {
  if (frame.size() != static_cast<size_t>(kMediaFrameSamples * channels_)) {
    return {};
  }
  // 1275 bytes is the largest single Opus frame.
  std::vector<uint8_t> packet(1275);
  const opus_int32 written =
      opus_encode(encoder_, frame.data(), kMediaFrameSamples, packet.data(),
                  static_cast<opus_int32>(packet.size()));
  if (written <= 0) {
    return {};
  }
  packet.resize(static_cast<size_t>(written));
  return packet;
}

void OpusFrameEncoder::SetExpectedLossPercent(int percent) {
  opus_encoder_ctl(encoder_,
                   OPUS_SET_PACKET_LOSS_PERC(std::clamp(percent, 0, 100)));
}

std::unique_ptr<OpusFrameDecoder> OpusFrameDecoder::Create(int channels) {
  if (channels != 1 && channels != 2) {
    return nullptr;
  }
  int error = OPUS_OK;
  OpusDecoder* decoder =
      opus_decoder_create(kMediaSampleRate, channels, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    return nullptr;
  }
  return std::unique_ptr<OpusFrameDecoder>(
      new OpusFrameDecoder(decoder, channels));
}

OpusFrameDecoder::OpusFrameDecoder(OpusDecoder* decoder, int channels)
    : decoder_(decoder), channels_(channels) {}

OpusFrameDecoder::~OpusFrameDecoder() {
  opus_decoder_destroy(decoder_);
}

bool OpusFrameDecoder::Decode(std::span<const uint8_t> packet,
                              std::vector<int16_t>* out) {
  out->assign(static_cast<size_t>(kMediaFrameSamples * channels_), 0);
  if (packet.empty() || packet.size() > static_cast<size_t>(INT32_MAX)) {
    Conceal(out);
    return false;
  }
  const int decoded = opus_decode(decoder_, packet.data(),
                                  static_cast<opus_int32>(packet.size()),
                                  out->data(), kMediaFrameSamples, 0);
  if (decoded < 0) {
    Conceal(out);
    return false;
  }
  // A shorter frame than the protocol's 20 ms leaves the rest silent rather
  // than shifting the frames after it.
  std::fill(out->begin() + decoded * channels_, out->end(), int16_t{0});
  return true;
}

bool OpusFrameDecoder::DecodeFec(std::span<const uint8_t> next_packet,
                                 std::vector<int16_t>* out) {
  out->assign(static_cast<size_t>(kMediaFrameSamples * channels_), 0);
  if (next_packet.empty() ||
      next_packet.size() > static_cast<size_t>(INT32_MAX)) {
    Conceal(out);
    return false;
  }
  const int decoded = opus_decode(decoder_, next_packet.data(),
                                  static_cast<opus_int32>(next_packet.size()),
                                  out->data(), kMediaFrameSamples, 1);
  if (decoded != kMediaFrameSamples) {
    Conceal(out);
    return false;
  }
  return true;
}

void OpusFrameDecoder::Conceal(std::vector<int16_t>* out) {
  out->assign(static_cast<size_t>(kMediaFrameSamples * channels_), 0);
  const int decoded =
      opus_decode(decoder_, nullptr, 0, out->data(), kMediaFrameSamples, 0);
  if (decoded < 0) {
    std::fill(out->begin(), out->end(), int16_t{0});
  }
}

bool OpusPacketMayCarryFec(std::span<const uint8_t> packet) {
  return !packet.empty() && (packet[0] >> 3) < 16;
}

}  // namespace vomrex::media
