// The video's encoder and RTP form on their own: what a receiver that keeps
// to RFC 7741 reads of the packets, and what libvpx's decoder makes of the
// frames, after a round trip through SRTP as the media leg protects them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "media/rtp.h"
#include "media/srtp_session.h"
#include "video/test_pattern.h"
#include "video/video_test_util.h"
#include "video/vp8_encoder.h"
#include "video/vp8_rtp.h"

namespace vomrex::video {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

uint32_t Counter() {
  static uint32_t n = 1000;
  return n += 7;
}

VideoFrame Pattern(int width, int height, uint64_t number) {
  VideoFrame frame;
  frame.Resize(width, height);
  frame.number = number;
  DrawTestPattern(number, &frame);
  return frame;
}

// The VP8 data of one frame's packets as a receiver puts them together,
// after checking each against the descriptor rules.
std::vector<uint8_t> Reassemble(const Packets& packets,
                                uint32_t ssrc,
                                std::optional<uint16_t>* picture_id) {
  std::vector<uint8_t> frame;
  std::optional<uint16_t> sequence;
  std::optional<uint32_t> timestamp;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "packet " << i);
    const auto rtp = media::ParseRtp(packets[i]);
    EXPECT_TRUE(rtp.has_value());
    if (!rtp) {
      return {};
    }
    EXPECT_EQ(rtp->payload_type, kVp8PayloadType);
    EXPECT_EQ(rtp->ssrc, ssrc);
    EXPECT_EQ(rtp->marker, i + 1 == packets.size());
    EXPECT_LE(rtp->payload.size(), kMaxVideoRtpPayload);
    if (sequence) {
      EXPECT_EQ(rtp->sequence, static_cast<uint16_t>(*sequence + 1));
    }
    if (timestamp) {
      EXPECT_EQ(rtp->timestamp, *timestamp);
    }
    sequence = rtp->sequence;
    timestamp = rtp->timestamp;
    const auto d = test::ParseDescriptor(rtp->payload);
    EXPECT_TRUE(d.has_value());
    if (!d) {
      return {};
    }
    EXPECT_TRUE(d->extended);
    EXPECT_FALSE(d->non_reference);
    EXPECT_EQ(d->start, i == 0);
    EXPECT_EQ(d->partition, 0);
    EXPECT_EQ(d->picture_id_bits, 15);
    EXPECT_EQ(d->size, kVp8DescriptorSize);
    if (i == 0) {
      *picture_id = d->picture_id;
    } else {
      EXPECT_EQ(d->picture_id, *picture_id);
    }
    frame.insert(frame.end(), rtp->payload.begin() + d->size,
                 rtp->payload.end());
  }
  return frame;
}

TEST(Vp8RtpTest, FramesAreCutAsTheDescriptorRulesSay) {
  constexpr size_t kRoom = kMaxVideoRtpPayload - kVp8DescriptorSize;
  const size_t sizes[] = {1, kRoom, kRoom + 1, 3 * kRoom - 1, 40000};
  Vp8RtpPacketizer packetizer(0x1234, &Counter);
  std::optional<uint16_t> last_id;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> frame(size);
    for (size_t i = 0; i < size; ++i) {
      frame[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    const Packets packets = packetizer.Packetize(frame, 90000);
    EXPECT_EQ(packets.size(), (size + kRoom - 1) / kRoom);
    std::optional<uint16_t> id;
    EXPECT_EQ(Reassemble(packets, 0x1234, &id), frame);
    // Nearly equal parts: no two differ by more than a byte.
    size_t low = SIZE_MAX, high = 0;
    for (const auto& p : packets) {
      low = std::min(low, p.size());
      high = std::max(high, p.size());
    }
    EXPECT_LE(high - low, 1u);
    // One more picture ID a frame.
    ASSERT_TRUE(id.has_value());
    if (last_id) {
      EXPECT_EQ(*id, (*last_id + 1) & 0x7fff);
    }
    last_id = id;
  }
  EXPECT_TRUE(packetizer.Packetize({}, 0).empty());
}

// The picture ID wraps within its 15 bits, and a packetizer that resumes a
// stream carries on its sequence numbers and time stamps.
TEST(Vp8RtpTest, NumberingWrapsAndResumes) {
  VideoRtpPosition at;
  at.sequence = 65535;
  at.picture_id = 32767;
  at.timestamp = 4294967000u;
  Vp8RtpPacketizer packetizer(7, at);
  const std::vector<uint8_t> frame(10, 1);
  std::optional<uint16_t> id;
  const Packets first = packetizer.Packetize(frame, at.timestamp);
  Reassemble(first, 7, &id);
  EXPECT_EQ(id, 32767);
  EXPECT_EQ(media::ParseRtp(first[0])->sequence, 65535);
  const Packets second = packetizer.Packetize(frame, at.timestamp + 3000);
  Reassemble(second, 7, &id);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(media::ParseRtp(second[0])->sequence, 0);

  Vp8RtpPacketizer resumed(7, packetizer.position());
  const Packets third = resumed.Packetize(frame, resumed.first_timestamp());
  Reassemble(third, 7, &id);
  EXPECT_EQ(id, 1);
  const auto rtp = media::ParseRtp(third[0]);
  EXPECT_EQ(rtp->sequence, 1);
  // After the last frame's time stamp, modulo 2^32.
  EXPECT_GT(static_cast<int32_t>(rtp->timestamp - (at.timestamp + 3000)), 0);
}

TEST(Vp8EncoderTest, RefusesWhatItCannotCode) {
  EXPECT_EQ(Vp8Encoder::Create({8, 720, 30, 0}), nullptr);
  EXPECT_EQ(Vp8Encoder::Create({1280, 20000, 30, 0}), nullptr);
  auto encoder = Vp8Encoder::Create({320, 240, 30, 0});
  ASSERT_NE(encoder, nullptr);
  EXPECT_FALSE(encoder->Encode(Pattern(640, 480, 0), 0, false).has_value());
  // The bitrate follows the pixels a second, within its bounds.
  EXPECT_EQ(DefaultVideoBitrateKbps(1280, 720, 30), 1500);
  EXPECT_EQ(DefaultVideoBitrateKbps(640, 360, 30), 375);
  EXPECT_EQ(DefaultVideoBitrateKbps(160, 120, 5), 150);
  EXPECT_EQ(DefaultVideoBitrateKbps(3840, 2160, 60), 4000);
}

// Frames of the test pattern encoded, packetised, protected, unprotected,
// put together and decoded: the first and every asked-for frame is a key
// frame of the right size, and every decoded picture shows its bars and its
// number.
TEST(Vp8EncoderTest, WhatIsSentDecodesToThePattern) {
  const struct {
    int width;
    int height;
  } sizes[] = {{1280, 720}, {640, 360}, {322, 182}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    auto encoder = Vp8Encoder::Create({size.width, size.height, 30, 0});
    ASSERT_NE(encoder, nullptr);
    const std::string key(30, 'k');
    const std::span<const uint8_t> master(
        reinterpret_cast<const uint8_t*>(key.data()), key.size());
    auto send = media::SrtpSession::Create(media::SrtpDirection::kSend, master);
    auto receive =
        media::SrtpSession::Create(media::SrtpDirection::kReceive, master);
    Vp8RtpPacketizer packetizer(0xabc, &Counter);
    test::Decoder decoder;
    constexpr int kFrames = 20;
    for (int n = 0; n < kFrames; ++n) {
      SCOPED_TRACE(n);
      const bool ask_key = n == 12;
      const auto encoded = encoder->Encode(Pattern(size.width, size.height, n),
                                           n * 3000, ask_key);
      ASSERT_TRUE(encoded.has_value());
      EXPECT_EQ(encoded->key, n == 0 || ask_key);
      Packets packets = packetizer.Packetize(
          encoded->data, 12345 + static_cast<uint32_t>(n) * 3000);
      for (auto& p : packets) {
        ASSERT_EQ(send->ProtectRtp(&p), media::SrtpResult::kOk);
        ASSERT_EQ(receive->UnprotectRtp(&p), media::SrtpResult::kOk);
      }
      std::optional<uint16_t> id;
      const std::vector<uint8_t> vp8 = Reassemble(packets, 0xabc, &id);
      ASSERT_EQ(vp8, encoded->data);
      const auto header = test::KeyFrameHeader(vp8);
      EXPECT_EQ(header.has_value(), encoded->key);
      if (header) {
        EXPECT_EQ(header->width, size.width);
        EXPECT_EQ(header->height, size.height);
      }
      const auto picture = decoder.Decode(vp8);
      ASSERT_TRUE(picture.has_value());
      EXPECT_EQ(picture->width, size.width);
      EXPECT_EQ(picture->height, size.height);
      EXPECT_EQ(test::ReadCounter(*picture), n);
      EXPECT_TRUE(test::BarsMatch(*picture, n, 24));
    }
  }
}

}  // namespace
}  // namespace vomrex::video
