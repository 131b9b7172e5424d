// The audio engine's decoding: the stream format from its first bytes, the
// canonical 44-byte WAV header with raw 16-bit samples behind it, and AAC in
// ADTS frames (each frame's header read here, the frame decoded by
// libavcodec). The decode context holds the stream bytes read so far and how
// far decoding has got; it is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kevda::audio {

enum StreamFormat : int32_t {
  kFormatUnknown = 1,
  kFormatWav = 2,
  kFormatAac = 3,
};

// The size of the canonical WAV header; a first read must be longer.
inline constexpr size_t kWavHeaderSize = 44;

// The format of a stream that begins with `data` (at least kWavHeaderSize
// bytes; fewer give kFormatUnknown).
StreamFormat DetectFormat(const uint8_t* data, size_t size);

struct AdtsHeader {
  bool protection_absent = true;
  int32_t profile = 0;  // audio object type - 1
  int32_t sampling_index = 0;
  int32_t channel_config = 0;
  size_t frame_length = 0;  // header included
  size_t header_length = 7;
};
// The ADTS header at `data`: false without a sync word, with a reserved
// sampling index, or with a frame length shorter than its header.
bool ParseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader* header);

// What a decoded AAC frame says of the stream.
struct StreamInfo {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t frame_size = 0;  // samples per channel
};

// Results of DecodeAacFrame; 0 is success.
enum AacResult : int32_t {
  kAacOk = 0,
  kAacNotEnoughBits = 0x1002,
  kAacInvalidHandle = 0x2001,
  kAacParseError = 0x4002,
  kAacDecodeError = 0x4004,
  kAacOutputTooSmall = 0x4005,
};

class DecodeContext {
 public:
  DecodeContext();
  ~DecodeContext();
  DecodeContext(const DecodeContext&) = delete;
  DecodeContext& operator=(const DecodeContext&) = delete;

  // Appends stream bytes, then drops from the front what the decoder has
  // taken while more than kInputLimit bytes are held.
  void Append(const uint8_t* data, size_t size);
  static constexpr size_t kInputLimit = 524288;

  // WAV: checks the canonical header at the start of the input and takes
  // the channels and rate from it; the samples follow it.
  bool OpenWav();
  bool has_wav() const { return wav_open_; }
  // Up to `frames` frames of interleaved samples; 0 when the input holds no
  // whole frame more.
  size_t ReadWavFrames(int16_t* out, size_t frames);

  // AAC: a decoder for ADTS frames.
  bool OpenAac();
  bool has_aac() const;
  // Decodes the next whole ADTS frame of the input into `out` (interleaved,
  // at most `capacity` samples); the decoder takes the frame's bytes. A
  // frame not yet fully in the input gives kAacNotEnoughBits and takes
  // nothing; bytes without a sync word are skipped (kAacParseError).
  int32_t DecodeAacFrame(int16_t* out, size_t capacity, StreamInfo* info);

  // Closes the decoders and forgets the input, the cursors and the speed and
  // volume.
  void Reset();

  std::vector<uint8_t> input;
  int64_t readCursor = 0;
  int64_t discardedBytes = 0;
  bool headerPending = true;
  int32_t channels = 0;
  uint32_t sampleRate = 0;
  // Shared with the engine's other threads: written under the engine's lock,
  // read by its getters without it.
  std::atomic<float> speed_{1.0f};
  std::atomic<float> volume_{1.0f};
  std::atomic<int64_t> playCursor{0};
  std::atomic<int64_t> writeCursor{0};

 private:
  struct AacDecoder;
  std::unique_ptr<AacDecoder> aac_;
  bool wav_open_ = false;
};

}  // namespace kevda::audio
