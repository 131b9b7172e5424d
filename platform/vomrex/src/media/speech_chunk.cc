#include "media/speech_chunk.h"

#include <opus.h>

#include "media/opus_codec.h"

namespace vomrex::media {
namespace {

uint32_t BigEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

SpeechChunkRead ReadSpeechChunk(std::string_view payload,
                                SpeechChunk& out,
                                std::string& why) {
  if (payload.size() < kSpeechChunkHead) {
    why = "shorter than its header";
    return SpeechChunkRead::kBadHeader;
  }
  if (static_cast<uint8_t>(payload[0]) != kSpeechChunkVersion) {
    why = "version " + std::to_string(static_cast<uint8_t>(payload[0]));
    return SpeechChunkRead::kBadHeader;
  }
  out.end = (static_cast<uint8_t>(payload[1]) & kSpeechChunkEnd) != 0;
  out.dialogue = static_cast<uint16_t>(BigEndian(payload, 2, 2));
  out.number = BigEndian(payload, 4, 4);
  for (size_t at = kSpeechChunkHead; at < payload.size();) {
    if (out.packets.size() == kSpeechChunkPackets) {
      why = "more than 50 packets";
      return SpeechChunkRead::kBadAudio;
    }
    if (payload.size() - at < 2) {
      why = "a packet length cut short";
      return SpeechChunkRead::kBadAudio;
    }
    const size_t length = BigEndian(payload, at, 2);
    at += 2;
    if (length == 0 || length > kOpusPacketLimit ||
        length > payload.size() - at) {
      why = "a packet length of " + std::to_string(length);
      return SpeechChunkRead::kBadAudio;
    }
    std::string_view packet = payload.substr(at, length);
    at += length;
    const int samples = opus_packet_get_nb_samples(
        reinterpret_cast<const unsigned char*>(packet.data()),
        static_cast<opus_int32>(packet.size()), kMediaSampleRate);
    if (samples != kMediaFrameSamples) {
      why = samples < 0 ? "a packet that is not Opus"
                        : "a packet of " + std::to_string(samples) +
                              " samples, not 20 ms";
      return SpeechChunkRead::kBadAudio;
    }
    out.packets.push_back(packet);
  }
  return SpeechChunkRead::kOk;
}

}  // namespace vomrex::media
