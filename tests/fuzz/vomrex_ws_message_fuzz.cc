// The audio/video library's control leg: the voice service's text and
// binary messages as they arrive over the WebSocket.
//
// Input: one byte saying which kind of message ('t' text, anything else
// binary), then the message's bytes. Contract:
// - a text reads as a message to act on, or as a fault closing with 1007 and
//   nothing else; a joined that reads carries a 30-byte key and a port, a
//   stream message an id of 1 to 255 bytes;
// - a binary message reads as a data frame, or as a fault closing with 1007,
//   1009 or 4400 (another version, whenever a whole header is there); a
//   frame that reads is written back to the very bytes it came from;
// - base64 that decodes encodes to text that decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "transport/messages.h"

using namespace vomrex::internal::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
  if (data[0] == 't') {
    ServerMessage m;
    const uint16_t result = ParseServerText(bytes, m);
    FUZZ_CHECK(result == 0 || result == kCloseBadData, "text verdicts");
    if (result == 0) {
      switch (m.op) {
        case ServerMessage::Op::kJoined:
          FUZZ_CHECK(m.server_key.size() == kSrtpKeyBytes, "key size");
          FUZZ_CHECK(m.media_port != 0, "a media port");
          break;
        case ServerMessage::Op::kStreamAdded:
        case ServerMessage::Op::kStreamState:
        case ServerMessage::Op::kStreamRemoved:
          FUZZ_CHECK(StreamIdFits(m.id), "stream id of 1 to 255 bytes");
          break;
        default:
          break;
      }
    }
    if (std::optional<std::string> decoded = Base64Decode(bytes)) {
      FUZZ_CHECK(Base64Decode(Base64Encode(*decoded)) == decoded,
                 "base64 round trip");
    }
    return 0;
  }
  DataFrame frame;
  const uint16_t result = ParseDataFrame(bytes, frame);
  FUZZ_CHECK(result == 0 || result == kCloseBadData || result == kCloseTooBig ||
                 result == kCloseVersion,
             "binary verdicts");
  if (bytes.size() >= kFrameHead && bytes[0] != kProtocolVersion) {
    FUZZ_CHECK(result == kCloseVersion, "another version closes with 4400");
  }
  if (result == 0) {
    FUZZ_CHECK(StreamIdFits(frame.stream_id), "stream id of 1 to 255 bytes");
    FUZZ_CHECK(frame.payload.size() <= kPayloadLimit, "payload limit");
    FUZZ_CHECK(
        EncodeDataFrame(frame.stream_id, frame.seq, frame.payload) == bytes,
        "a frame writes back to its bytes");
  }
  return 0;
}
