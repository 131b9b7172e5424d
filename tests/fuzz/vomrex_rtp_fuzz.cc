// The media leg's RTP parser on packets as they arrive (after SRTP, which
// keeps nobody from sending well-formed lies).
//
// Input: the bytes of one packet. Contract:
// - a parsed packet is RTP by the port's demultiplexing too, and its parts
//   add up to the packet: header, CSRCs, extension, payload and padding, in
//   that order, each span inside the input;
// - the fields read back from the bytes they came from;
// - a packetizer given the parsed payload, SSRC, sequence and timestamp
//   writes a packet that parses to the same.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "media/rtp.h"

using vomrex::media::ClassifyPacket;
using vomrex::media::kRtpHeaderSize;
using vomrex::media::PacketKind;
using vomrex::media::ParseRtp;
using vomrex::media::RtpPacketizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> packet(data, size);
  const auto view = ParseRtp(packet);
  if (!view.has_value()) {
    return 0;
  }
  FUZZ_CHECK(ClassifyPacket(packet) == PacketKind::kRtp,
             "a parsed RTP packet demultiplexes as RTP");
  FUZZ_CHECK((data[0] >> 6) == 2, "version 2");
  FUZZ_CHECK(view->csrcs.size() == (data[0] & 0x0fu), "CSRC count");
  size_t at = kRtpHeaderSize + 4 * view->csrcs.size();
  if (view->has_extension) {
    FUZZ_CHECK(view->extension.data() == data + at + 4,
               "extension right after its header");
    at += 4 + view->extension.size();
  } else {
    FUZZ_CHECK(view->extension.empty(), "no extension bytes without X");
  }
  FUZZ_CHECK(view->payload.data() == data + at || view->payload.empty(),
             "payload right after the header");
  FUZZ_CHECK(at + view->payload.size() + view->padding == size,
             "the parts add up to the packet");
  FUZZ_CHECK((view->padding != 0) == ((data[0] & 0x20) != 0),
             "padding exactly when P is set");
  if (view->padding != 0) {
    FUZZ_CHECK(data[size - 1] == view->padding, "padding count");
  }
  FUZZ_CHECK(view->sequence == ((data[2] << 8) | data[3]), "sequence");
  FUZZ_CHECK(view->marker == ((data[1] & 0x80) != 0), "marker");

  uint32_t draws[2] = {view->sequence, view->timestamp};
  size_t draw = 0;
  RtpPacketizer packetizer(view->ssrc, view->payload_type,
                           [&] { return draws[draw++ % 2]; });
  const std::vector<uint8_t> again = packetizer.Packetize(view->payload, 960);
  const auto reparsed = ParseRtp(again);
  FUZZ_CHECK(reparsed.has_value(), "a packetized packet parses");
  FUZZ_CHECK(reparsed->sequence == view->sequence &&
                 reparsed->timestamp == view->timestamp &&
                 reparsed->ssrc == view->ssrc &&
                 reparsed->payload_type == view->payload_type &&
                 reparsed->marker,
             "the packetizer writes what it was given");
  FUZZ_CHECK(
      std::vector<uint8_t>(reparsed->payload.begin(),
                           reparsed->payload.end()) ==
          std::vector<uint8_t>(view->payload.begin(), view->payload.end()),
      "same payload");
  return 0;
}
