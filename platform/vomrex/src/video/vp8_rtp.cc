#include "video/vp8_rtp.h"

#include "media/rtp.h"

namespace vomrex::video {

Vp8RtpPacketizer::Vp8RtpPacketizer(uint32_t ssrc,
                                   const std::function<uint32_t()>& random)
    : ssrc_(ssrc),
      sequence_(static_cast<uint16_t>(random())),
      picture_id_(static_cast<uint16_t>(random() & 0x7fff)),
      first_timestamp_(random()),
      last_timestamp_(first_timestamp_) {}

Vp8RtpPacketizer::Vp8RtpPacketizer(uint32_t ssrc,
                                   const VideoRtpPosition& resume)
    : ssrc_(ssrc),
      sequence_(resume.sequence),
      picture_id_(resume.picture_id & 0x7fff),
      first_timestamp_(resume.timestamp),
      last_timestamp_(resume.timestamp) {}

VideoRtpPosition Vp8RtpPacketizer::position() const {
  VideoRtpPosition p;
  p.sequence = sequence_;
  p.picture_id = picture_id_;
  // A frame's worth at the highest rate on, so that the next frame's time
  // stamp comes after the last one.
  p.timestamp = last_timestamp_ + kVideoClockRate / 60;
  return p;
}

std::vector<std::vector<uint8_t>> Vp8RtpPacketizer::Packetize(
    std::span<const uint8_t> frame,
    uint32_t timestamp) {
  std::vector<std::vector<uint8_t>> packets;
  if (frame.empty()) {
    return packets;
  }
  constexpr size_t kRoom = kMaxVideoRtpPayload - kVp8DescriptorSize;
  const size_t count = (frame.size() + kRoom - 1) / kRoom;
  // Nearly equal parts: the first `rest` parts take one byte more.
  const size_t base = frame.size() / count;
  const size_t rest = frame.size() % count;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = base + (i < rest ? 1 : 0);
    const bool last = i + 1 == count;
    std::vector<uint8_t> p;
    p.reserve(media::kRtpHeaderSize + kVp8DescriptorSize + size);
    p.push_back(0x80);  // version 2, no padding, extension or CSRCs
    p.push_back(static_cast<uint8_t>((last ? 0x80 : 0x00) | kVp8PayloadType));
    p.push_back(static_cast<uint8_t>(sequence_ >> 8));
    p.push_back(static_cast<uint8_t>(sequence_));
    for (int shift = 24; shift >= 0; shift -= 8) {
      p.push_back(static_cast<uint8_t>(timestamp >> shift));
    }
    for (int shift = 24; shift >= 0; shift -= 8) {
      p.push_back(static_cast<uint8_t>(ssrc_ >> shift));
    }
    // X, then S on the frame's first packet; N 0 (every frame is a
    // reference), partition index 0.
    p.push_back(static_cast<uint8_t>(0x80 | (i == 0 ? 0x10 : 0x00)));
    p.push_back(0x80);  // I: a picture ID follows; no L, T or K
    p.push_back(static_cast<uint8_t>(0x80 | (picture_id_ >> 8)));  // M: 15 bits
    p.push_back(static_cast<uint8_t>(picture_id_));
    p.insert(p.end(), frame.begin() + static_cast<ptrdiff_t>(at),
             frame.begin() + static_cast<ptrdiff_t>(at + size));
    at += size;
    ++sequence_;
    ++packet_count_;
    octet_count_ += static_cast<uint32_t>(kVp8DescriptorSize + size);
    packets.push_back(std::move(p));
  }
  picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7fff);
  last_timestamp_ = timestamp;
  return packets;
}

}  // namespace vomrex::video
