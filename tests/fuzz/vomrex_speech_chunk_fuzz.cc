// The audio/video library's speech on a reliable stream: one data frame's
// payload as the voice service sends it.
//
// Contract: any bytes read as a chunk, a chunk whose audio does not read,
// or a chunk whose header does not read, never past the payload; a chunk
// that reads holds at most 50 packets, each 1 to 1275 bytes lying inside
// the payload in order, back to back after the header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "media/speech_chunk.h"

using namespace vomrex::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  SpeechChunk chunk;
  std::string why;
  const SpeechChunkRead read = ReadSpeechChunk(payload, chunk, why);
  FUZZ_CHECK(read == SpeechChunkRead::kOk || !why.empty(), "a reason");
  if (read == SpeechChunkRead::kBadHeader) {
    FUZZ_CHECK(size < kSpeechChunkHead || data[0] != kSpeechChunkVersion,
               "only a short or foreign header is refused whole");
    return 0;
  }
  FUZZ_CHECK(size >= kSpeechChunkHead, "a whole header");
  FUZZ_CHECK(chunk.end == ((data[1] & kSpeechChunkEnd) != 0), "end flag");
  FUZZ_CHECK(chunk.dialogue == (data[2] << 8 | data[3]), "dialogue number");
  if (read != SpeechChunkRead::kOk) {
    return 0;
  }
  FUZZ_CHECK(chunk.packets.size() <= kSpeechChunkPackets, "packet count");
  const char* at = payload.data() + kSpeechChunkHead;
  for (std::string_view packet : chunk.packets) {
    FUZZ_CHECK(packet.data() == at + 2, "packets back to back");
    FUZZ_CHECK(!packet.empty() && packet.size() <= kOpusPacketLimit,
               "packet size");
    at = packet.data() + packet.size();
  }
  FUZZ_CHECK(at == payload.data() + payload.size(), "the whole payload read");
  return 0;
}
