// One data frame of audio on a reliable stream (PROTOCOL.md, "Audio on a
// reliable stream"): an 8-byte header (version 1, flags with the
// dialogue's end, the dialogue's number, the chunk's number within it) and
// up to 50 Opus packets of 20 ms at 48 kHz, each after its 2-byte length.
// The bytes come from the voice service: nothing is trusted.
//
// Threads: no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vomrex::media {

inline constexpr uint8_t kSpeechChunkVersion = 1;
inline constexpr uint8_t kSpeechChunkEnd = 0x01;
inline constexpr size_t kSpeechChunkHead = 8;
inline constexpr size_t kSpeechChunkPackets = 50;
inline constexpr size_t kOpusPacketLimit = 1275;

struct SpeechChunk {
  bool end = false;
  uint16_t dialogue = 0;
  uint32_t number = 0;
  // Views into the payload given to ReadSpeechChunk.
  std::vector<std::string_view> packets;
};

// kBadHeader: nothing of the chunk counts (its end flag neither);
// kBadAudio: the header read, the audio does not (its numbers and end flag
// still count, its packets are dropped).
enum class SpeechChunkRead { kOk, kBadHeader, kBadAudio };

// Reads `payload` into `out`; `why` says what was wrong when it is not kOk.
SpeechChunkRead ReadSpeechChunk(std::string_view payload,
                                SpeechChunk& out,
                                std::string& why);

}  // namespace vomrex::media
