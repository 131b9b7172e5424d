#include "media/rtp.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vomrex::media {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(RtpTest, ClassifiesByTheSecondByte) {
  struct Case {
    const char* what;
    Bytes packet;
    PacketKind kind;
  };
  const Bytes rtp12 = {0x80, 0x6f, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"Opus RTP", rtp12, PacketKind::kRtp},
      {"RTP with the marker",
       {0x80, 0xef, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       PacketKind::kRtp},
      {"SR", {0x80, 200, 0, 1, 0, 0, 0, 1}, PacketKind::kRtcp},
      {"RR", {0x80, 201, 0, 1, 0, 0, 0, 1}, PacketKind::kRtcp},
      {"APP", {0x80, 204, 0, 1, 0, 0, 0, 1}, PacketKind::kRtcp},
      {"transport feedback", {0x81, 205, 0, 2, 0, 0, 0, 1}, PacketKind::kRtcp},
      {"a PLI", {0x81, 206, 0, 2, 0, 0, 0, 1}, PacketKind::kRtcp},
      {"RTCP shorter than its SSRC", {0x80, 201, 0, 0}, PacketKind::kInvalid},
      {"RTP shorter than its header", Bytes(rtp12.begin(), rtp12.end() - 1),
       PacketKind::kInvalid},
      {"version 0 (not ours)",
       {0x00, 0x01, 0, 8, 0x21, 0x12, 0xa4, 0x42},
       PacketKind::kInvalid},
      {"version 1",
       {0x40, 0x6f, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       PacketKind::kInvalid},
      {"empty", {}, PacketKind::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClassifyPacket(c.packet), c.kind);
  }
}

TEST(RtpTest, ParsesKnownPackets) {
  const Bytes fixed = {0xde, 0xad, 0xbe, 0xef};
  struct Case {
    const char* what;
    Bytes packet;
    bool marker;
    uint16_t sequence;
    uint32_t timestamp;
    std::vector<uint32_t> csrcs;
    bool extension;
    Bytes extension_words;
    Bytes payload;
    uint8_t padding;
  };
  const Case cases[] = {
      {"plain",
       Cat({{0x80, 0x6f, 0x12, 0x34, 0, 0, 0x03, 0xc0}, fixed, {1, 2, 3}}),
       false,
       0x1234,
       960,
       {},
       false,
       {},
       {1, 2, 3},
       0},
      {"marker and two CSRCs",
       Cat({{0x82, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
            fixed,
            {0, 0, 0, 1, 0, 0, 0, 2, 0xaa}}),
       true,
       0xffff,
       0xffffffff,
       {1, 2},
       false,
       {},
       {0xaa},
       0},
      {"one-word extension",
       Cat({{0x90, 0x6f, 0, 7, 0, 0, 0, 0},
            fixed,
            {0xbe, 0xde, 0, 1, 0x10, 0xff, 0, 0, 0xbb, 0xbb}}),
       false,
       7,
       0,
       {},
       true,
       {0x10, 0xff, 0, 0},
       {0xbb, 0xbb},
       0},
      {"three bytes of padding",
       Cat({{0xa0, 0x6f, 0, 8, 0, 0, 0, 0}, fixed, {0xcc, 0, 0, 3}}),
       false,
       8,
       0,
       {},
       false,
       {},
       {0xcc},
       3},
      {"padding that is the whole payload",
       Cat({{0xa0, 0x6f, 0, 9, 0, 0, 0, 0}, fixed, {0, 2}}),
       false,
       9,
       0,
       {},
       false,
       {},
       {},
       2},
      {"header only",
       Cat({{0x80, 0x6f, 0, 10, 0, 0, 0, 0}, fixed}),
       false,
       10,
       0,
       {},
       false,
       {},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto view = ParseRtp(c.packet);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->marker, c.marker);
    EXPECT_EQ(view->payload_type, kOpusPayloadType);
    EXPECT_EQ(view->sequence, c.sequence);
    EXPECT_EQ(view->timestamp, c.timestamp);
    EXPECT_EQ(view->ssrc, 0xdeadbeefu);
    EXPECT_EQ(view->csrcs, c.csrcs);
    EXPECT_EQ(view->has_extension, c.extension);
    EXPECT_EQ(Bytes(view->extension.begin(), view->extension.end()),
              c.extension_words);
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), c.payload);
    EXPECT_EQ(view->padding, c.padding);
  }
}

TEST(RtpTest, RefusesPacketsThatDoNotFit) {
  const Bytes fixed = {0xde, 0xad, 0xbe, 0xef};
  struct Case {
    const char* what;
    Bytes packet;
  };
  const Case cases[] = {
      {"eleven bytes", {0x80, 0x6f, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"version 1", Cat({{0x40, 0x6f, 0, 1, 0, 0, 0, 0}, fixed})},
      {"version 3", Cat({{0xc0, 0x6f, 0, 1, 0, 0, 0, 0}, fixed})},
      {"CSRC count past the end",
       Cat({{0x82, 0x6f, 0, 1, 0, 0, 0, 0}, fixed, {0, 0, 0, 1, 0, 0, 0}})},
      {"CSRC count 15 in a short packet",
       Cat({{0x8f, 0x6f, 0, 1, 0, 0, 0, 0}, fixed, Bytes(56, 0)})},
      {"extension header cut",
       Cat({{0x90, 0x6f, 0, 1, 0, 0, 0, 0}, fixed, {0xbe, 0xde, 0}})},
      {"extension longer than the packet",
       Cat({{0x90, 0x6f, 0, 1, 0, 0, 0, 0},
            fixed,
            {0xbe, 0xde, 0, 2, 1, 2, 3, 4}})},
      {"extension of 65535 words",
       Cat({{0x90, 0x6f, 0, 1, 0, 0, 0, 0}, fixed, {0xbe, 0xde, 0xff, 0xff}})},
      {"padding count 0", Cat({{0xa0, 0x6f, 0, 1, 0, 0, 0, 0}, fixed, {1, 0}})},
      {"padding past the header",
       Cat({{0xa0, 0x6f, 0, 1, 0, 0, 0, 0}, fixed, {1, 3}})},
      {"padding bit with nothing after the header",
       Cat({{0xa0, 0x6f, 0, 1, 0, 0, 0, 0}, fixed})},
      {"padding reaching into the CSRCs",
       Cat({{0xa1, 0x6f, 0, 1, 0, 0, 0, 0}, fixed, {0, 0, 0, 4}})},
      {"payload type 72, RTCP's SR with the marker",
       Cat({{0x80, 0xc8, 0, 1, 0, 0, 0, 0}, fixed})},
      {"payload type 76 without the marker",
       Cat({{0x80, 0x4c, 0, 1, 0, 0, 0, 0}, fixed})},
      {"payload type 78, a PLI with the marker",
       Cat({{0x80, 0xce, 0, 1, 0, 0, 0, 0}, fixed})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ParseRtp(c.packet).has_value());
  }
}

TEST(RtpPacketizerTest, SequenceTimestampAndMarker) {
  std::vector<uint32_t> draws = {0x1fffe, 0x12345678};
  size_t draw = 0;
  RtpPacketizer packetizer(0xcafef00d, kOpusPayloadType,
                           [&] { return draws.at(draw++); });
  const Bytes payload = {9, 8, 7};
  struct Step {
    uint32_t silence_before;
    bool marker;
    uint16_t sequence;
    uint32_t timestamp;
  };
  // The sequence number is the low 16 bits of its draw and wraps; a silence
  // moves only the timestamp and marks the packet after it.
  const Step steps[] = {
      {0, true, 0xfffe, 0x12345678},
      {0, false, 0xffff, 0x12345678 + 960},
      {0, false, 0x0000, 0x12345678 + 1920},
      {4800, true, 0x0001, 0x12345678 + 2880 + 4800},
      {0, false, 0x0002, 0x12345678 + 3840 + 4800},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sequence);
    if (s.silence_before != 0) {
      packetizer.SkipSilence(s.silence_before);
    }
    const Bytes packet = packetizer.Packetize(payload, 960);
    const auto view = ParseRtp(packet);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->marker, s.marker);
    EXPECT_EQ(view->payload_type, kOpusPayloadType);
    EXPECT_EQ(view->sequence, s.sequence);
    EXPECT_EQ(view->timestamp, s.timestamp);
    EXPECT_EQ(view->ssrc, 0xcafef00du);
    EXPECT_EQ(Bytes(view->payload.begin(), view->payload.end()), payload);
    EXPECT_EQ(packetizer.last_timestamp(), s.timestamp);
  }
  EXPECT_EQ(packetizer.packet_count(), 5u);
  EXPECT_EQ(packetizer.octet_count(), 15u);
  EXPECT_EQ(packetizer.next_sequence(), 3);
}

// Starts drawn from the system's entropy: eight streams, eight different
// starting timestamps (a constant or reseeded source would repeat; a chance
// repeat of 32-bit draws is below 1e-8).
TEST(RtpPacketizerTest, SystemRandomStartsDiffer) {
  std::set<uint32_t> starts;
  for (uint32_t ssrc = 0; ssrc < 8; ++ssrc) {
    starts.insert(
        RtpPacketizer(ssrc, kOpusPayloadType, SystemRandom32).next_timestamp());
  }
  EXPECT_EQ(starts.size(), 8u);
}

// SR (one block) + SDES (a NOTE item before the CNAME) + BYE with a reason,
// written out by hand.
Bytes KnownSrCompound() {
  return {
      // SR: RC 1, length 12 words.
      0x81,
      0xc8,
      0x00,
      0x0c,
      0x11,
      0x22,
      0x33,
      0x44,  //
      0x83,
      0xaa,
      0x7e,
      0x80,
      0x00,
      0x00,
      0x80,
      0x00,  // NTP
      0x00,
      0x00,
      0x03,
      0xc0,  // RTP timestamp
      0x00,
      0x00,
      0x00,
      0x0a,  // packets
      0x00,
      0x00,
      0x04,
      0x00,  // octets
      0x55,
      0x66,
      0x77,
      0x88,  // block SSRC
      0x40,
      0xff,
      0xff,
      0xfe,  // 1/4 lost, -2 total
      0x00,
      0x01,
      0x00,
      0x05,  // extended highest
      0x00,
      0x00,
      0x00,
      0x1e,  // jitter
      0x7e,
      0x80,
      0x00,
      0x00,  // LSR
      0x00,
      0x00,
      0x40,
      0x00,  // DLSR
      // SDES: one chunk, length 5 words.
      0x81,
      0xca,
      0x00,
      0x05,
      0x11,
      0x22,
      0x33,
      0x44,  //
      0x07,
      0x02,
      'h',
      'i',  // NOTE
      0x01,
      0x07,
      'u',
      's',
      'e',
      'r',
      '@',
      'h',
      '1',  // CNAME
      0x00,
      0x00,
      0x00,  // end, padding
      // BYE: one SSRC and "leave", length 3 words.
      0x81,
      0xcb,
      0x00,
      0x03,
      0x11,
      0x22,
      0x33,
      0x44,  //
      0x05,
      'l',
      'e',
      'a',
      'v',
      'e',
      0x00,
      0x00,
  };
}

TEST(RtcpTest, ParsesAKnownCompound) {
  const auto compound = ParseRtcpCompound(KnownSrCompound());
  ASSERT_TRUE(compound.has_value());
  ASSERT_EQ(compound->sender_reports.size(), 1u);
  const RtcpSenderReport& sr = compound->sender_reports[0];
  EXPECT_EQ(sr.ssrc, 0x11223344u);
  EXPECT_EQ(sr.info.ntp_time, 0x83aa7e8000008000ull);
  EXPECT_EQ(sr.info.rtp_timestamp, 960u);
  EXPECT_EQ(sr.info.packet_count, 10u);
  EXPECT_EQ(sr.info.octet_count, 1024u);
  ASSERT_EQ(sr.blocks.size(), 1u);
  EXPECT_EQ(sr.blocks[0], (ReportBlock{0x55667788, 0x40, -2, 0x10005, 30,
                                       0x7e800000, 0x4000}));
  EXPECT_TRUE(compound->receiver_reports.empty());
  ASSERT_EQ(compound->cnames.size(), 1u);
  EXPECT_EQ(compound->cnames[0], (SdesCname{0x11223344, "user@h1"}));
  ASSERT_EQ(compound->byes.size(), 1u);
  EXPECT_EQ(compound->byes[0], (RtcpBye{{0x11223344}, "leave"}));
  EXPECT_EQ(compound->skipped_packets, 0);
}

TEST(RtcpTest, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* what;
    Bytes packet;
    size_t rrs;
    size_t blocks;
    size_t cnames;
    int skipped;
  };
  const Case cases[] = {
      {"empty RR alone", {0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1}, 1, 0, 0, 0},
      {"RR, then APP skipped",
       {0x80, 0xc9, 0x00, 0x01, 0, 0, 0,   1,   0x80, 0xcc,
        0x00, 0x02, 0,    0,    0, 1, 'n', 'a', 'm',  'e'},
       1,
       0,
       0,
       1},
      {"RR with a profile extension after its block",
       Cat({{0x81, 0xc9, 0x00, 0x08, 0, 0, 0, 1}, Bytes(24, 0), {1, 2, 3, 4}}),
       1, 1, 0, 0},
      {"padded last packet",
       {0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1, 0xa0, 0xca, 0x00, 0x01, 0, 0, 0, 4},
       1,
       0,
       0,
       0},
      {"SDES chunk without items",
       {0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1, 0x81, 0xca,
        0x00, 0x02, 0,    0,    0, 2, 0, 0, 0,    0},
       1,
       0,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto compound = ParseRtcpCompound(c.packet);
    ASSERT_TRUE(compound.has_value());
    EXPECT_EQ(compound->receiver_reports.size(), c.rrs);
    if (!compound->receiver_reports.empty()) {
      EXPECT_EQ(compound->receiver_reports[0].blocks.size(), c.blocks);
    }
    EXPECT_EQ(compound->cnames.size(), c.cnames);
    EXPECT_EQ(compound->skipped_packets, c.skipped);
  }
}

TEST(RtcpTest, RefusesBrokenCompounds) {
  const Bytes good = KnownSrCompound();
  const size_t sdes = 52;  // offset of the SDES packet
  const size_t bye = 76;   // offset of the BYE packet
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b.at(at) = value;
    return b;
  };
  struct Case {
    const char* what;
    Bytes packet;
  };
  const Case cases[] = {
      {"empty", {}},
      {"cut by one byte", Bytes(good.begin(), good.end() - 1)},
      {"three stray bytes after it", Cat({good, {0x80, 0xc9, 0}})},
      {"starts with SDES", Bytes(good.begin() + sdes, good.end())},
      {"starts with BYE", Bytes(good.begin() + bye, good.end())},
      {"length past the end", with(3, 0x40)},
      {"second packet version 1", with(sdes, 0x41)},
      {"padding bit on the first packet", with(0, 0xa1)},
      {"padding count 0 on the last",
       Cat({{0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1},
            {0xa0, 0xca, 0x00, 0x01, 0, 0, 0, 0}})},
      {"padding longer than the packet's body",
       Cat({{0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1},
            {0xa0, 0xca, 0x00, 0x01, 0, 0, 0, 5}})},
      {"SR claims two blocks", with(0, 0x82)},
      {"SR too short for its sender info",
       {0x80, 0xc8, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"RR without its SSRC", {0x80, 0xc9, 0x00, 0x00}},
      {"SDES claims two chunks", with(sdes, 0x82)},
      {"SDES item longer than the packet", with(sdes + 13, 0x20)},
      {"SDES without an end item",
       Cat({{0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1},
            {0x81, 0xca, 0x00, 0x02, 0, 0, 0, 2, 0x01, 0x02, 'a', 'b'}})},
      {"BYE reason longer than the packet", with(bye + 8, 0x09)},
      {"BYE claims four SSRCs", with(bye, 0x84)},
      {"packet type outside RTCP's range", with(sdes + 1, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ParseRtcpCompound(c.packet).has_value());
  }
}

// Payload-specific feedback: a PLI after the RR is taken with its two
// SSRCs; other feedback is skipped; a PLI of another length breaks the
// compound, as does one that comes first.
TEST(RtcpTest, TakesPictureLossIndications) {
  const Bytes rr = {0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1};
  const Bytes pli = {0x81, 0xce, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0x10, 0x10};
  const auto two = ParseRtcpCompound(Cat({rr, pli, pli}));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->plis, (std::vector<RtcpPli>{{1, 0x1010}, {1, 0x1010}}));
  EXPECT_EQ(two->skipped_packets, 0);

  const auto others = ParseRtcpCompound(Cat(
      {rr,
       // FIR (FMT 4) and a generic NACK (205, FMT 1): not for us
       {0x84, 0xce, 0x00, 0x04, 0,    0,    0, 1, 0, 0,
        0,    0,    0,    0,    0x10, 0x10, 1, 0, 0, 0},
       {0x81, 0xcd, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0x10, 0x10, 0, 5, 0, 0}}));
  ASSERT_TRUE(others.has_value());
  EXPECT_TRUE(others->plis.empty());
  EXPECT_EQ(others->skipped_packets, 2);

  EXPECT_FALSE(ParseRtcpCompound(pli).has_value());
  EXPECT_FALSE(ParseRtcpCompound(Cat({rr,
                                      {0x81, 0xce, 0x00, 0x03, 0, 0, 0, 1, 0, 0,
                                       0x10, 0x10, 0, 0, 0, 0}}))
                   .has_value());
  EXPECT_FALSE(
      ParseRtcpCompound(Cat({rr, {0x81, 0xce, 0x00, 0x01, 0, 0, 0, 1}}))
          .has_value());
}

TEST(RtcpTest, BuildsTheKnownBytes) {
  RtcpReportToSend rr;
  rr.ssrc = 1;
  rr.blocks.push_back({2, 0x19, 3, 100, 5, 0, 0});
  rr.cname = "c";
  const Bytes expected_rr = {
      0x81, 0xc9, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,  // RR, 1 block
      0x00, 0x00, 0x00, 0x02, 0x19, 0x00, 0x00, 0x03,  //
      0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x05,  //
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x81, 0xca, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,  // SDES
      0x01, 0x01, 'c',  0x00,                          // CNAME "c", end
  };
  EXPECT_EQ(BuildRtcpCompound(rr), expected_rr);

  rr.bye = true;
  const Bytes expected_bye =
      Cat({expected_rr, {0x81, 0xcb, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}});
  EXPECT_EQ(BuildRtcpCompound(rr), expected_bye);
}

TEST(RtcpTest, BuiltReportsParseBack) {
  struct Case {
    const char* what;
    RtcpReportToSend report;
  };
  RtcpReportToSend sr;
  sr.ssrc = 0xa1b2c3d4;
  sr.sender = SenderInfo{0xe1e2e3e4e5e6e7e8ull, 123456, 50, 4000};
  sr.blocks = {{7, 255, -1, 0x2ffff, 99, 0x12345678, 65536},
               {8, 0, 0x7fffff, 0, 0, 0, 0}};
  sr.cname = "tavelin-client";
  RtcpReportToSend rr_bye;
  rr_bye.ssrc = 9;
  rr_bye.cname = std::string(255, 'x');
  rr_bye.bye = true;
  rr_bye.bye_reason = "left";
  RtcpReportToSend full;
  full.ssrc = 10;
  for (uint32_t i = 0; i < 31; ++i) {
    full.blocks.push_back({i, static_cast<uint8_t>(i), -0x800000, i, i, i, i});
  }
  const Case cases[] = {{"SR with two blocks", sr},
                        {"RR, longest CNAME, BYE", rr_bye},
                        {"31 blocks", full}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes built = BuildRtcpCompound(c.report);
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built.size() % 4, 0u);
    EXPECT_EQ(ClassifyPacket(built), PacketKind::kRtcp);
    const auto parsed = ParseRtcpCompound(built);
    ASSERT_TRUE(parsed.has_value());
    if (c.report.sender.has_value()) {
      ASSERT_EQ(parsed->sender_reports.size(), 1u);
      EXPECT_EQ(
          parsed->sender_reports[0],
          (RtcpSenderReport{c.report.ssrc, *c.report.sender, c.report.blocks}));
    } else {
      ASSERT_EQ(parsed->receiver_reports.size(), 1u);
      EXPECT_EQ(parsed->receiver_reports[0],
                (RtcpReceiverReport{c.report.ssrc, c.report.blocks}));
    }
    ASSERT_EQ(parsed->cnames.size(), 1u);
    EXPECT_EQ(parsed->cnames[0], (SdesCname{c.report.ssrc, c.report.cname}));
    if (c.report.bye) {
      ASSERT_EQ(parsed->byes.size(), 1u);
      EXPECT_EQ(parsed->byes[0],
                (RtcpBye{{c.report.ssrc}, c.report.bye_reason}));
    } else {
      EXPECT_TRUE(parsed->byes.empty());
    }
  }
}

TEST(RtcpTest, BuildRefusesWhatTheFormatCannotHold) {
  RtcpReportToSend report;
  report.blocks.resize(32);
  EXPECT_TRUE(BuildRtcpCompound(report).empty());
  report.blocks.clear();
  report.cname = std::string(256, 'x');
  EXPECT_TRUE(BuildRtcpCompound(report).empty());
  report.cname.clear();
  report.bye = true;
  report.bye_reason = std::string(256, 'x');
  EXPECT_TRUE(BuildRtcpCompound(report).empty());
  // Out of the 24-bit range, the cumulative loss is clamped, not wrapped.
  RtcpReportToSend clamp;
  clamp.blocks = {{1, 0, 100000000, 0, 0, 0, 0},
                  {2, 0, -100000000, 0, 0, 0, 0}};
  const auto parsed = ParseRtcpCompound(BuildRtcpCompound(clamp));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->receiver_reports[0].blocks[0].cumulative_lost, 0x7fffff);
  EXPECT_EQ(parsed->receiver_reports[0].blocks[1].cumulative_lost, -0x800000);
}

// Loss figures against a hand count: `expected` is the extended highest
// minus the first plus one, lost is expected minus received, the fraction
// is lost * 256 / expected within the interval.
TEST(ReceiverStatisticsTest, LossAgainstAHandCount) {
  struct Case {
    const char* what;
    std::vector<uint16_t> arrivals;
    uint32_t extended_highest;
    int32_t cumulative_lost;
    uint8_t fraction;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, 0, 0},
      {"wrap", {65534, 65535, 0, 1}, 65536 + 1, 0, 0},
      // 10..17 expected 8, received 5: 3 lost, 3 * 256 / 8 = 96.
      {"three of eight lost", {10, 11, 13, 14, 17}, 17, 3, 96},
      {"reordered", {1, 3, 2, 4}, 4, 0, 0},
      {"reordered across the wrap", {65535, 1, 0, 2}, 65536 + 2, 0, 0},
      // A duplicate counts as received: one more than expected.
      {"duplicate", {1, 2, 2, 3}, 3, -1, 0},
      // Lost across the wrap: 65534..2 expected 5, 65535 and 1 lost.
      {"lost across the wrap", {65534, 0, 2}, 65536 + 2, 2, 102},
      // A jump past the dropout limit is one stray packet, dropped...
      {"one stray packet", {100, 101, 9000, 102}, 102, 0, 0},
      // ...until the next one follows it: then the sender restarted.
      {"restarted sender", {100, 101, 9000, 9001, 9002}, 9002, 0, 0},
      // Up to 100 behind is a late packet of the same run, not a restart:
      // counted as received, though before the first (so one more than
      // expected).
      {"late packet", {500, 501, 502, 420}, 502, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiverStatistics stats;
    uint32_t arrival = 0;
    for (uint16_t seq : c.arrivals) {
      stats.OnPacket(seq, 0, arrival += 960);
    }
    const ReportBlock block = stats.MakeReportBlock(42, 0);
    EXPECT_EQ(block.ssrc, 42u);
    EXPECT_EQ(block.extended_highest_sequence, c.extended_highest);
    EXPECT_EQ(block.cumulative_lost, c.cumulative_lost);
    EXPECT_EQ(block.fraction_lost, c.fraction);
  }
}

TEST(ReceiverStatisticsTest, FractionIsPerInterval) {
  ReceiverStatistics stats;
  EXPECT_EQ(stats.MakeReportBlock(1, 0), (ReportBlock{1}));
  // First interval 0..9 with 2 and 5 lost: 2 of 10, 51.
  for (uint16_t seq : {0, 1, 3, 4, 6, 7, 8, 9}) {
    stats.OnPacket(seq, seq * 960u, seq * 960u);
  }
  ReportBlock first = stats.MakeReportBlock(1, 0);
  EXPECT_EQ(first.fraction_lost, 51);
  EXPECT_EQ(first.cumulative_lost, 2);
  // Second interval 10..19 whole: fraction 0, the total stays.
  for (uint16_t seq = 10; seq < 20; ++seq) {
    stats.OnPacket(seq, seq * 960u, seq * 960u);
  }
  ReportBlock second = stats.MakeReportBlock(1, 0);
  EXPECT_EQ(second.fraction_lost, 0);
  EXPECT_EQ(second.cumulative_lost, 2);
  // Third: 2 duplicates and nothing new: more received than expected reads
  // as no loss, not a negative fraction.
  stats.OnPacket(19, 0, 0);
  stats.OnPacket(19, 0, 0);
  ReportBlock third = stats.MakeReportBlock(1, 0);
  EXPECT_EQ(third.fraction_lost, 0);
  EXPECT_EQ(third.cumulative_lost, 0);
}

TEST(ReceiverStatisticsTest, JitterAsTheIntegerEstimate) {
  // Packets 20 ms apart in timestamp; arrival delays 0, 10, 0, 20, 0 ms at
  // 48 kHz. |D| = 480, 480, 960, 960; with J16 = 16 * J and
  // J16 += |D| - (J16 + 8) / 16: 480, 930, 1832, 2677, so J = 2677 / 16 = 167
  // (the real-valued J += (|D| - J) / 16 gives 167.3).
  const uint32_t delays[] = {0, 480, 0, 960, 0};
  ReceiverStatistics stats;
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t ts = 0xfffff000u + i * 960;  // wraps on the way
    stats.OnPacket(static_cast<uint16_t>(i), ts, ts + 5000 + delays[i]);
  }
  EXPECT_EQ(stats.jitter(), 167u);
  EXPECT_EQ(stats.MakeReportBlock(1, 0).jitter, 167u);

  // A steady stream has none, whatever its constant transit time.
  ReceiverStatistics steady;
  for (uint32_t i = 0; i < 50; ++i) {
    steady.OnPacket(static_cast<uint16_t>(i), i * 960, i * 960 + 123456);
  }
  EXPECT_EQ(steady.jitter(), 0u);
}

TEST(ReceiverStatisticsTest, LastSrDelayAndRoundTrip) {
  ReceiverStatistics stats;
  stats.OnPacket(1, 0, 0);
  const uint64_t sr_ntp = 0x0000123456780000ull;
  const uint64_t arrival = 0x00001000'00000000ull;
  stats.OnSenderReport(sr_ntp, arrival);
  // Reported a quarter of a second after the SR arrived.
  const ReportBlock block =
      stats.MakeReportBlock(7, arrival + (uint64_t{1} << 30));
  EXPECT_EQ(block.last_sr, 0x12345678u);
  EXPECT_EQ(block.delay_since_last_sr, 16384u);

  // The sender gets the block 0.75 s after its SR left: 0.25 s held at the
  // receiver, so 500 ms on the wire both ways.
  const uint64_t sent = 0x00002000'00000000ull;
  ReportBlock about_us{1, 0, 0, 0, 0, NtpMiddle(sent), 16384};
  EXPECT_EQ(RoundTripMs(about_us, sent + (uint64_t{3} << 30)), 500u);
  EXPECT_EQ(RoundTripMs(ReportBlock{}, sent), std::nullopt);
  // A delay longer than the time since the SR: no round trip.
  about_us.delay_since_last_sr = 65536 * 2;
  EXPECT_EQ(RoundTripMs(about_us, sent + (uint64_t{1} << 31)), std::nullopt);
}

}  // namespace
}  // namespace vomrex::media
