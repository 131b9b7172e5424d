// Opus for the library: the encoder behind the C interface's
// vomrex_opus_encoder_* calls (speech recognition chunks at 16 kHz), and the
// 48 kHz, 20 ms encoder and decoder pair of the media leg.
#ifndef VOMREX_SRC_MEDIA_OPUS_CODEC_H_
#define VOMREX_SRC_MEDIA_OPUS_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vomrex/vomrex.h"

struct OpusEncoder;
struct OpusDecoder;

namespace vomrex::media {

// The media leg's clock and frame: RTP timestamps count 48 kHz samples and
// every packet carries one 20 ms frame.
inline constexpr int kMediaSampleRate = 48000;
inline constexpr int kMediaFrameSamples = 960;  // per channel
inline constexpr int kMediaFrameMs = 20;

// What the C calls do, under names of their own so that the library's entry
// points forward to them (and tests reach them without the shared object).
vomrex_opus_encoder_t* OpusCallOpen(int32_t sample_rate,
                                    int32_t channels,
                                    uint32_t bitrate,
                                    int32_t reserved);
int32_t OpusCallEncode(vomrex_opus_encoder_t* encoder,
                       const void* pcm,
                       uint32_t pcm_size,
                       void* out,
                       uint32_t out_capacity,
                       uint32_t* out_size);
void OpusCallClose(vomrex_opus_encoder_t* encoder);

// One send stream's encoder: 48 kHz, 20 ms frames, in-band FEC on.
class OpusFrameEncoder {
 public:
  // Null for channels other than 1 or 2 or a bitrate libopus refuses.
  static std::unique_ptr<OpusFrameEncoder> Create(int channels,
                                                  int32_t bitrate);
  ~OpusFrameEncoder();
  OpusFrameEncoder(const OpusFrameEncoder&) = delete;
  OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;

  int channels() const { return channels_; }

  // Encodes one 20 ms frame (kMediaFrameSamples * channels interleaved
  // samples). Empty on a wrong frame size or an encoder failure.
  std::vector<uint8_t> Encode(std::span<const int16_t> frame);

  // The loss the receivers report: the encoder spends that share of its
  // bits on the redundant copy of the previous frame. At 0 libopus leaves
  // the FEC data out altogether.
  void SetExpectedLossPercent(int percent);

 private:
  OpusFrameEncoder(OpusEncoder* encoder, int channels);

  OpusEncoder* encoder_;
  int channels_;
};

// One receive stream's decoder.
class OpusFrameDecoder {
 public:
  static std::unique_ptr<OpusFrameDecoder> Create(int channels);
  ~OpusFrameDecoder();
  OpusFrameDecoder(const OpusFrameDecoder&) = delete;
  OpusFrameDecoder& operator=(const OpusFrameDecoder&) = delete;

  int channels() const { return channels_; }

  // Each writes one 20 ms frame (kMediaFrameSamples * channels samples) to
  // *out and returns false when libopus refuses (a corrupt packet); *out then
  // holds the concealment of the frame instead, so the output keeps time.
  bool Decode(std::span<const uint8_t> packet, std::vector<int16_t>* out);
  // The frame before `next_packet`, from that packet's in-band FEC data.
  bool DecodeFec(std::span<const uint8_t> next_packet,
                 std::vector<int16_t>* out);
  // Packet-loss concealment: the frame extrapolated from the ones before.
  void Conceal(std::vector<int16_t>* out);

 private:
  OpusFrameDecoder(OpusDecoder* decoder, int channels);

  OpusDecoder* decoder_;
  int channels_;
};

// Whether an Opus packet can carry in-band FEC: only the SILK and hybrid
// modes have it (configurations 0 to 15 of the TOC byte); a CELT-only packet
// never does.
bool OpusPacketMayCarryFec(std::span<const uint8_t> packet);

}  // namespace vomrex::media

#endif  // VOMREX_SRC_MEDIA_OPUS_CODEC_H_
