/*
 * Turns raw stream bytes into interleaved 16-bit samples along one of two paths that share one
 * input buffer. Append feeds the buffer, OpenWav or OpenAac readies a path, and ReadWavFrames or
 * DecodeAacFrame then reads from readCursor and moves it on. Append erases only bytes before that
 * cursor, so an unread byte is never lost. OpenWav reads its header from the very start of the
 * buffer, so it has to run before any trimming.
 */
#include "kevda/platform/desktop/av/linux/audio_stream_decoder.h"

#include <algorithm>
#include <cstring>

#include "util/libav/libav_library.h"

namespace kevda::audio {

namespace {

// The array reference admits only four-character literals (plus the terminator); the caller
// guarantees four readable bytes.
bool Tag(const uint8_t* at, const char (&tag)[5]) {
  return std::memcmp(at, tag, 4) == 0;
}

uint16_t Le16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit an int. Bytes 44 AC 00 00 give 0xAC44, that is 44100.
uint32_t Le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

// Full scale 1.0 becomes 32768, one more than int16_t holds, so both ends are clamped before the
// cast; 0.5 gives 16384.
int16_t ToSample(float value) {
  const float scaled = value * 32768.0f;
  if (scaled >= 32767.0f)
    return 32767;
  if (scaled <= -32768.0f)
    return -32768;
  return static_cast<int16_t>(scaled);
}

}  // namespace

StreamFormat DetectFormat(const uint8_t* b, size_t size) {
  if (size < kWavHeaderSize)
    return kFormatUnknown;
  // Uncompressed PCM with the data chunk right after a 16-byte format chunk:
  // the one WAV layout accepted.
  if (Tag(b, "RIFF") && Tag(b + 8, "WAVE") && Tag(b + 12, "fmt ") &&
      Tag(b + 36, "data") && b[20] == 1 && b[21] == 0) {
    return kFormatWav;
  }
  // 0x3C masks the four sampling index bits and 0x2C is index 11, so index 12 and above are not
  // taken for AAC here.
  if (Tag(b, "ADIF") ||
      (b[0] == 0xFF && (b[1] & 0xF0) == 0xF0 && (b[2] & 0x3C) <= 0x2C)) {
    return kFormatAac;
  }
  return kFormatUnknown;
}

bool ParseAdtsHeader(const uint8_t* b, size_t size, AdtsHeader* header) {
  // The mask 0xF6 checks the low half of the sync word and the two layer bits, which must be zero;
  // it lets the version and protection bits vary.
  if (size < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0)
    return false;
  AdtsHeader h;
  h.protection_absent = (b[1] & 0x01) != 0;
  h.profile = (b[2] >> 6) & 0x03;
  h.sampling_index = (b[2] >> 2) & 0x0F;
  h.channel_config = ((b[2] & 0x01) << 2) | ((b[3] >> 6) & 0x03);
  // Thirteen bits spread over three bytes: 2 from b[3], 8 from b[4], 3 from b[5]. With b[4] = 0x20
  // and the others zero the length is 256.
  h.frame_length = (static_cast<size_t>(b[3] & 0x03) << 11) |
                   (static_cast<size_t>(b[4]) << 3) | ((b[5] >> 5) & 0x07);
  h.header_length = h.protection_absent ? 7 : 9;
  if (h.sampling_index > 12 || h.frame_length < h.header_length)
    return false;
  *header = h;
  return true;
}

struct DecodeContext::AacDecoder {
  explicit AacDecoder(const util::libav::Codecs* functions) : av(functions) {}
  // Also runs for a decoder that OpenAac gave up half built; the libav free functions accept
  // pointers that are still null.
  ~AacDecoder() {
    av->av_frame_free(&frame);
    av->av_packet_free(&packet);
    av->avcodec_free_context(&codec);
  }
  const util::libav::Codecs* const av;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

DecodeContext::DecodeContext() = default;
// Defined here because unique_ptr needs the complete AacDecoder to destroy it.
DecodeContext::~DecodeContext() = default;

void DecodeContext::Append(const uint8_t* data, size_t size) {
  if (size > 0)
    input.insert(input.end(), data, data + size);
  if (input.size() <= kInputLimit)
    return;
  const int64_t excess = static_cast<int64_t>(input.size() - kInputLimit);
  // Bounded by readCursor, so the buffer may stay above the limit when the decoder lags. Moving
  // the same count from readCursor to discardedBytes keeps their sum equal to the position in the
  // whole stream.
  const int64_t drop = std::min(readCursor, excess);
  if (drop <= 0)
    return;
  input.erase(input.begin(), input.begin() + drop);
  readCursor -= drop;
  discardedBytes += drop;
}

bool DecodeContext::OpenWav() {
  // Cleared first, so that after a failed open ReadWavFrames returns 0.
  wav_open_ = false;
  if (input.size() < kWavHeaderSize ||
      DetectFormat(input.data(), input.size()) != kFormatWav) {
    return false;
  }
  const uint16_t wav_channels = Le16(&input[22]);
  const uint32_t rate = Le32(&input[24]);
  const uint16_t bits = Le16(&input[34]);
  // Raw 16-bit reads: other sample widths are not decoded here.
  if (wav_channels == 0 || wav_channels > 8 || rate == 0 || rate > 384000 ||
      bits != 16) {
    return false;
  }
  channels = wav_channels;
  sampleRate = rate;
  readCursor = static_cast<int64_t>(kWavHeaderSize);
  wav_open_ = true;
  return true;
}

size_t DecodeContext::ReadWavFrames(int16_t* out, size_t frames) {
  if (!wav_open_ || channels <= 0)
    return 0;
  const size_t frame_bytes = static_cast<size_t>(channels) * 2;
  // The division rounds down, leaving a partial frame in the input until Append brings the rest:
  // 1763 bytes of 16-bit stereo are 440 frames and 3 bytes over.
  const size_t available =
      (input.size() - static_cast<size_t>(readCursor)) / frame_bytes;
  const size_t count = std::min(frames, available);
  std::memcpy(out, input.data() + readCursor, count * frame_bytes);
  readCursor += static_cast<int64_t>(count * frame_bytes);
  return count;
}

bool DecodeContext::OpenAac() {
  aac_.reset();
  const util::libav::Codecs* av = util::libav::OpenCodecs();
  if (!av)
    return false;
  const AVCodec* codec = av->avcodec_find_decoder_by_name("aac");
  if (!codec)
    return false;
  auto decoder = std::make_unique<AacDecoder>(av);
  decoder->codec = av->avcodec_alloc_context3(codec);
  decoder->packet = av->av_packet_alloc();
  decoder->frame = av->av_frame_alloc();
  if (!decoder->codec || !decoder->packet || !decoder->frame)
    return false;
  // One thread: the decode thread is the engine's, and a frame is small.
  decoder->codec->thread_count = 1;
  if (av->avcodec_open2(decoder->codec, codec, nullptr) < 0)
    return false;
  // Handed over only once the codec is open, so has_aac() is never true for a decoder that failed
  // to open.
  aac_ = std::move(decoder);
  return true;
}

bool DecodeContext::has_aac() const {
  return aac_ != nullptr;
}

int32_t DecodeContext::DecodeAacFrame(int16_t* out,
                                      size_t capacity,
                                      StreamInfo* info) {
  if (!aac_)
    return kAacInvalidHandle;
  const uint8_t* at = input.data() + readCursor;
  const size_t left = input.size() - static_cast<size_t>(readCursor);
  AdtsHeader header;
  if (left < 7)
    return kAacNotEnoughBits;
  if (!ParseAdtsHeader(at, left, &header)) {
    // Skip to the next sync word; what is before it cannot be decoded.
    size_t skip = 1;
    // The search starts one byte on, so a rejected sync word is not found again. Without a match
    // it stops at the last byte, which is kept because it may be the first half of a sync word.
    while (skip + 1 < left &&
           !(at[skip] == 0xFF && (at[skip + 1] & 0xF6) == 0xF0)) {
      ++skip;
    }
    readCursor += static_cast<int64_t>(skip);
    return kAacParseError;
  }
  if (header.frame_length > left)
    return kAacNotEnoughBits;
  // Taken before decoding: a frame that fails below is passed over, not tried again on the next
  // call.
  readCursor += static_cast<int64_t>(header.frame_length);

  const util::libav::Codecs* av = aac_->av;
  AVPacket* packet = aac_->packet;
  // The copy is needed because libavcodec wants padding behind the packet data, which
  // av_new_packet allocates and the input vector does not promise.
  if (av->av_new_packet(packet, static_cast<int>(header.frame_length)) < 0)
    return kAacDecodeError;
  std::memcpy(packet->data, at, header.frame_length);
  const int sent = av->avcodec_send_packet(aac_->codec, packet);
  av->av_packet_unref(packet);
  if (sent < 0)
    return kAacDecodeError;
  AVFrame* frame = aac_->frame;
  if (av->avcodec_receive_frame(aac_->codec, frame) < 0)
    return kAacDecodeError;
  const int frame_channels = frame->ch_layout.nb_channels;
  const int samples = frame->nb_samples;
  int32_t result = kAacOk;
  if (frame_channels <= 0 || samples <= 0 || frame->sample_rate <= 0) {
    // The capacity counts samples over all channels: 1024 stereo samples per channel need room for
    // 2048.
    result = kAacDecodeError;
  } else if (static_cast<size_t>(samples) * frame_channels > capacity) {
    result = kAacOutputTooSmall;
  } else {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    for (int i = 0; i < samples; ++i) {
      for (int c = 0; c < frame_channels; ++c) {
        int16_t value = 0;
        // Planar formats have one plane per channel, indexed by i; packed ones keep everything in
        // plane 0, where sample 2 of channel 1 in stereo is at 2 * 2 + 1 = 5.
        switch (format) {
          case AV_SAMPLE_FMT_FLTP:
            value = ToSample(
                reinterpret_cast<const float*>(frame->extended_data[c])[i]);
            break;
          case AV_SAMPLE_FMT_FLT:
            value = ToSample(reinterpret_cast<const float*>(
                frame->extended_data[0])[i * frame_channels + c]);
            break;
          case AV_SAMPLE_FMT_S16P:
            value =
                reinterpret_cast<const int16_t*>(frame->extended_data[c])[i];
            break;
          case AV_SAMPLE_FMT_S16:
            value = reinterpret_cast<const int16_t*>(
                frame->extended_data[0])[i * frame_channels + c];
            break;
          default:
            result = kAacDecodeError;
            // Leaves only the switch; the check after the channel loop ends the outer loop.
            break;
        }
        out[static_cast<size_t>(i) * frame_channels + c] = value;
      }
      if (result != kAacOk)
        break;
    }
  }
  // On failure the caller's info keeps its old values and headerPending stays as it was.
  if (result == kAacOk) {
    info->sample_rate = frame->sample_rate;
    info->channels = frame_channels;
    info->frame_size = samples;
    headerPending = false;
  }
  av->av_frame_unref(frame);
  return result;
}

// Either path must be opened again afterwards. clear() alone would keep the vector's capacity,
// hence the request to shrink it.
void DecodeContext::Reset() {
  aac_.reset();
  wav_open_ = false;
  input.clear();
  input.shrink_to_fit();
  readCursor = 0;
  discardedBytes = 0;
  headerPending = true;
  channels = 0;
  sampleRate = 0;
  speed_ = 1.0f;
  volume_ = 1.0f;
  playCursor = 0;
  writeCursor = 0;
}

}  // namespace kevda::audio
