// The RTP form of a video send stream (PROTOCOL.md, "Video"): VP8 in the
// payload of RFC 7741 with a four-byte descriptor (X and I set, a 15-bit
// picture ID, S on the first packet of a frame, partition index 0), payload
// type 96 at 90 kHz, the marker on the last packet of each frame, frames cut
// into packets of at most 1,200 bytes of payload of nearly equal size.
//
// Threads: one at a time (the send stream's encoder thread; its reports
// take the stream's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vomrex::video {

inline constexpr uint8_t kVp8PayloadType = 96;
inline constexpr uint32_t kVideoClockRate = 90000;
inline constexpr size_t kMaxVideoRtpPayload = 1200;
inline constexpr size_t kVp8DescriptorSize = 4;
// A video stream's SSRC is the join's plus this plus its place among the
// client's video streams: past the at most 16 audio streams'.
inline constexpr uint32_t kVideoSsrcOffset = 16;

// Where a stream's numbering stands: what the next packet and frame take.
struct VideoRtpPosition {
  uint16_t sequence = 0;
  uint16_t picture_id = 0;
  uint32_t timestamp = 0;  // the next frame's earliest time stamp
};

class Vp8RtpPacketizer {
 public:
  // Sequence number, picture ID and time stamp start at values of `random`.
  Vp8RtpPacketizer(uint32_t ssrc, const std::function<uint32_t()>& random);
  // Carries on from an earlier packetizer of the same SSRC: the leg's SRTP
  // context refuses a sequence number it has passed.
  Vp8RtpPacketizer(uint32_t ssrc, const VideoRtpPosition& resume);

  // The packets of one compressed frame, all with `timestamp`; empty for
  // an empty frame.
  std::vector<std::vector<uint8_t>> Packetize(std::span<const uint8_t> frame,
                                              uint32_t timestamp);

  uint32_t ssrc() const { return ssrc_; }
  VideoRtpPosition position() const;
  uint32_t first_timestamp() const { return first_timestamp_; }
  uint32_t last_timestamp() const { return last_timestamp_; }
  bool sent_any() const { return packet_count_ != 0; }
  uint32_t packet_count() const { return packet_count_; }
  uint32_t octet_count() const { return octet_count_; }

 private:
  uint32_t ssrc_;
  uint16_t sequence_;
  uint16_t picture_id_;  // 15 bits
  uint32_t first_timestamp_;
  uint32_t last_timestamp_;
  uint32_t packet_count_ = 0;
  uint32_t octet_count_ = 0;
};

}  // namespace vomrex::video
