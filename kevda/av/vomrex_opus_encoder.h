// Opus encoding of the speech-recognition handler's microphone chunks (16 kHz
// mono 16-bit PCM, 20 ms each) through the audio/video library's encoder, at
// the bitrate of the remote configuration "media.asr.opus_enc_bitrate_integer"
// (64000 by default).
//
// Threads. An encoder belongs to one recognition session's message manager,
// which uses it on kevda's main looper and, for a retry's upload, on the file
// looper, always under its own mutex: an encoder is never used by two
// threads at once, and is not thread-safe by itself. The factory may be used
// from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "kevda/av/listener_base.h"
#include "vomrex/vomrex.h"

namespace kevda::av {

struct OpusEncodeResult {
  bool success = false;
  // Into the encoder's buffer: valid until its next Encode.
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

class VomrexOpusEncoder {
 public:
  // The largest packet an Encode gives.
  static constexpr uint32_t kOutputCapacity = 4000;
  static constexpr int32_t kSampleRate = 16000;
  static constexpr int32_t kChannels = 1;
  static constexpr int64_t kDefaultBitrate = 64000;

  // Opens the library's encoder at the configured bitrate; a refused open
  // leaves the encoder without a handle, and every Encode fails.
  VomrexOpusEncoder();
  ~VomrexOpusEncoder();
  VomrexOpusEncoder(const VomrexOpusEncoder&) = delete;
  VomrexOpusEncoder& operator=(const VomrexOpusEncoder&) = delete;

  // One chunk of PCM as one Opus packet.
  OpusEncodeResult Encode(const void* pcm, uint32_t size);

  // The bitrate the encoder was opened with.
  uint32_t bitrate() const { return bitrate_; }

 private:
  vomrex_opus_encoder_t* encoder_ = nullptr;
  uint32_t bitrate_ = 0;
  // Reused by every Encode: encoding allocates nothing per chunk.
  std::unique_ptr<uint8_t[]> buffer_;
};

// Makes the encoders; one per process, released with the scope singletons.
class OpusEncoderFactory : public Singleton<OpusEncoderFactory> {
 public:
  std::shared_ptr<VomrexOpusEncoder> CreateEncoder();

 private:
  friend class Singleton<OpusEncoderFactory>;
  OpusEncoderFactory() = default;
  ~OpusEncoderFactory() = default;
};

extern template class Singleton<OpusEncoderFactory>;

}  // namespace kevda::av
