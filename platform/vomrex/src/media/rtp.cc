#include "media/rtp.h"

#include <algorithm>
#include <random>

namespace vomrex::media {
namespace {

constexpr uint32_t kSequenceMod = 1u << 16;
// RFC 3550 A.1: a jump forward of up to MAX_DROPOUT is loss, one back of up
// to MAX_MISORDER a late packet; anything else a restarted sender.
constexpr uint32_t kMaxDropout = 3000;
constexpr uint32_t kMaxMisorder = 100;
constexpr size_t kReportBlockSize = 24;
constexpr size_t kMaxReportBlocks = 31;
constexpr int32_t kMaxCumulativeLost = 0x7fffff;
constexpr int32_t kMinCumulativeLost = -0x800000;

uint16_t Read16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t Read32(std::span<const uint8_t> b, size_t at) {
  return (static_cast<uint32_t>(b[at]) << 24) |
         (static_cast<uint32_t>(b[at + 1]) << 16) |
         (static_cast<uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 24));
  out->push_back(static_cast<uint8_t>(v >> 16));
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

bool IsRtcpType(uint8_t second_byte) {
  return second_byte >= kRtcpSenderReport &&
         second_byte <= kRtcpPayloadFeedback;
}

ReportBlock ReadBlock(std::span<const uint8_t> b, size_t at) {
  ReportBlock block;
  block.ssrc = Read32(b, at);
  block.fraction_lost = b[at + 4];
  uint32_t lost = (static_cast<uint32_t>(b[at + 5]) << 16) |
                  (static_cast<uint32_t>(b[at + 6]) << 8) | b[at + 7];
  // Sign-extend the 24-bit field.
  block.cumulative_lost = static_cast<int32_t>(lost << 8) >> 8;
  block.extended_highest_sequence = Read32(b, at + 8);
  block.jitter = Read32(b, at + 12);
  block.last_sr = Read32(b, at + 16);
  block.delay_since_last_sr = Read32(b, at + 20);
  return block;
}

// The report blocks of an SR or RR at `at`; false when `count` of them do
// not fit before `end`. What follows them (profile extensions) is ignored.
bool ReadBlocks(std::span<const uint8_t> b,
                size_t at,
                size_t end,
                size_t count,
                std::vector<ReportBlock>* blocks) {
  if (at > end || (end - at) / kReportBlockSize < count) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    blocks->push_back(ReadBlock(b, at + i * kReportBlockSize));
  }
  return true;
}

// SDES chunks of one packet, between `at` and `end` (a multiple of 4 from
// the packet start, which `at` is too).
bool ReadSdes(std::span<const uint8_t> b,
              size_t at,
              size_t end,
              size_t count,
              std::vector<SdesCname>* out) {
  for (size_t c = 0; c < count; ++c) {
    if (end - at < 4) {
      return false;
    }
    SdesCname chunk;
    chunk.ssrc = Read32(b, at);
    at += 4;
    for (;;) {
      if (at >= end) {
        return false;  // no end item
      }
      const uint8_t type = b[at];
      if (type == 0) {
        // The end item, then null octets up to the next 32-bit boundary.
        at = (at + 4) & ~size_t{3};
        if (at > end) {
          return false;
        }
        break;
      }
      if (end - at < 2) {
        return false;
      }
      const size_t length = b[at + 1];
      if (end - at - 2 < length) {
        return false;
      }
      if (type == 1) {
        chunk.cname.assign(reinterpret_cast<const char*>(b.data() + at + 2),
                           length);
      }
      at += 2 + length;
    }
    out->push_back(std::move(chunk));
  }
  return at == end;
}

bool ReadBye(std::span<const uint8_t> b,
             size_t at,
             size_t end,
             size_t count,
             RtcpBye* bye) {
  if ((end - at) / 4 < count) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    bye->ssrcs.push_back(Read32(b, at));
    at += 4;
  }
  if (at == end) {
    return true;
  }
  const size_t length = b[at];
  if (end - at - 1 < length) {
    return false;
  }
  bye->reason.assign(reinterpret_cast<const char*>(b.data() + at + 1), length);
  return true;
}

void PutHeader(std::vector<uint8_t>* out,
               size_t start,
               uint8_t count,
               uint8_t type) {
  // The length in 32-bit words minus one, filled in once the packet is whole.
  const size_t words = (out->size() - start) / 4 - 1;
  (*out)[start] = static_cast<uint8_t>(0x80 | count);
  (*out)[start + 1] = type;
  (*out)[start + 2] = static_cast<uint8_t>(words >> 8);
  (*out)[start + 3] = static_cast<uint8_t>(words);
}

void PutBlock(std::vector<uint8_t>* out, const ReportBlock& block) {
  Put32(out, block.ssrc);
  out->push_back(block.fraction_lost);
  const int32_t lost =
      std::clamp(block.cumulative_lost, kMinCumulativeLost, kMaxCumulativeLost);
  const uint32_t lost24 = static_cast<uint32_t>(lost) & 0xffffff;
  out->push_back(static_cast<uint8_t>(lost24 >> 16));
  out->push_back(static_cast<uint8_t>(lost24 >> 8));
  out->push_back(static_cast<uint8_t>(lost24));
  Put32(out, block.extended_highest_sequence);
  Put32(out, block.jitter);
  Put32(out, block.last_sr);
  Put32(out, block.delay_since_last_sr);
}

void PadToWord(std::vector<uint8_t>* out) {
  while (out->size() % 4 != 0) {
    out->push_back(0);
  }
}

}  // namespace

PacketKind ClassifyPacket(std::span<const uint8_t> packet) {
  if (packet.size() < 4 || (packet[0] >> 6) != 2) {
    return PacketKind::kInvalid;
  }
  if (IsRtcpType(packet[1])) {
    return packet.size() >= 8 ? PacketKind::kRtcp : PacketKind::kInvalid;
  }
  return packet.size() >= kRtpHeaderSize ? PacketKind::kRtp
                                         : PacketKind::kInvalid;
}

std::optional<RtpPacketView> ParseRtp(std::span<const uint8_t> packet) {
  if (packet.size() < kRtpHeaderSize || (packet[0] >> 6) != 2) {
    return std::nullopt;
  }
  RtpPacketView view;
  view.marker = (packet[1] & 0x80) != 0;
  view.payload_type = packet[1] & 0x7f;
  // 72 to 78 would read as RTCP with the marker set (RFC 5761 4).
  if (view.payload_type >= 72 && view.payload_type <= 78) {
    return std::nullopt;
  }
  view.sequence = Read16(packet, 2);
  view.timestamp = Read32(packet, 4);
  view.ssrc = Read32(packet, 8);
  size_t at = kRtpHeaderSize;
  const size_t csrc_count = packet[0] & 0x0f;
  if ((packet.size() - at) / 4 < csrc_count) {
    return std::nullopt;
  }
  for (size_t i = 0; i < csrc_count; ++i) {
    view.csrcs.push_back(Read32(packet, at));
    at += 4;
  }
  if ((packet[0] & 0x10) != 0) {
    if (packet.size() - at < 4) {
      return std::nullopt;
    }
    view.has_extension = true;
    view.extension_profile = Read16(packet, at);
    const size_t words = Read16(packet, at + 2);
    at += 4;
    if ((packet.size() - at) / 4 < words) {
      return std::nullopt;
    }
    view.extension = packet.subspan(at, words * 4);
    at += words * 4;
  }
  size_t end = packet.size();
  if ((packet[0] & 0x20) != 0) {
    if (end == at) {
      return std::nullopt;  // no room for the padding count
    }
    const size_t padding = packet[end - 1];
    if (padding == 0 || padding > end - at) {
      return std::nullopt;
    }
    view.padding = static_cast<uint8_t>(padding);
    end -= padding;
  }
  view.payload = packet.subspan(at, end - at);
  return view;
}

std::optional<RtcpCompound> ParseRtcpCompound(std::span<const uint8_t> packet) {
  RtcpCompound compound;
  size_t at = 0;
  bool first = true;
  if (packet.empty()) {
    return std::nullopt;
  }
  while (at < packet.size()) {
    if (packet.size() - at < 4 || (packet[at] >> 6) != 2) {
      return std::nullopt;
    }
    const bool padded = (packet[at] & 0x20) != 0;
    const size_t count = packet[at] & 0x1f;
    const uint8_t type = packet[at + 1];
    const size_t length = (static_cast<size_t>(Read16(packet, at + 2)) + 1) * 4;
    if (packet.size() - at < length) {
      return std::nullopt;
    }
    if (first && type != kRtcpSenderReport && type != kRtcpReceiverReport) {
      return std::nullopt;
    }
    // 192 to 223 is RTCP's range; nothing else belongs in a compound.
    if (type < 192 || type > 223) {
      return std::nullopt;
    }
    size_t end = at + length;
    if (padded) {
      // Only the last packet of a compound may be padded.
      if (end != packet.size()) {
        return std::nullopt;
      }
      const size_t padding = packet[end - 1];
      if (padding == 0 || padding > length - 4) {
        return std::nullopt;
      }
      end -= padding;
    }
    const size_t body = at + 4;
    switch (type) {
      case kRtcpSenderReport: {
        if (end - body < 24) {
          return std::nullopt;
        }
        RtcpSenderReport sr;
        sr.ssrc = Read32(packet, body);
        sr.info.ntp_time =
            (static_cast<uint64_t>(Read32(packet, body + 4)) << 32) |
            Read32(packet, body + 8);
        sr.info.rtp_timestamp = Read32(packet, body + 12);
        sr.info.packet_count = Read32(packet, body + 16);
        sr.info.octet_count = Read32(packet, body + 20);
        if (!ReadBlocks(packet, body + 24, end, count, &sr.blocks)) {
          return std::nullopt;
        }
        compound.sender_reports.push_back(std::move(sr));
        break;
      }
      case kRtcpReceiverReport: {
        if (end - body < 4) {
          return std::nullopt;
        }
        RtcpReceiverReport rr;
        rr.ssrc = Read32(packet, body);
        if (!ReadBlocks(packet, body + 4, end, count, &rr.blocks)) {
          return std::nullopt;
        }
        compound.receiver_reports.push_back(std::move(rr));
        break;
      }
      case kRtcpSourceDescription:
        // Padding removed, the chunks must still end on a word boundary.
        if ((end - at) % 4 != 0 ||
            !ReadSdes(packet, body, end, count, &compound.cnames)) {
          return std::nullopt;
        }
        break;
      case kRtcpBye: {
        RtcpBye bye;
        if (!ReadBye(packet, body, end, count, &bye)) {
          return std::nullopt;
        }
        compound.byes.push_back(std::move(bye));
        break;
      }
      case kRtcpPayloadFeedback:
        // The FMT field stands where a count would. A PLI carries nothing
        // after the two SSRCs (RFC 4585 6.3.1).
        if (count != kRtcpPliFormat) {
          ++compound.skipped_packets;
          break;
        }
        if (end - body != 8) {
          return std::nullopt;
        }
        compound.plis.push_back(
            {Read32(packet, body), Read32(packet, body + 4)});
        break;
      default:
        ++compound.skipped_packets;
        break;
    }
    at += length;
    first = false;
  }
  return compound;
}

std::vector<uint8_t> BuildRtcpCompound(const RtcpReportToSend& report) {
  if (report.blocks.size() > kMaxReportBlocks || report.cname.size() > 255 ||
      report.bye_reason.size() > 255) {
    return {};
  }
  std::vector<uint8_t> out;
  size_t start = out.size();
  out.resize(4);
  Put32(&out, report.ssrc);
  if (report.sender.has_value()) {
    Put32(&out, static_cast<uint32_t>(report.sender->ntp_time >> 32));
    Put32(&out, static_cast<uint32_t>(report.sender->ntp_time));
    Put32(&out, report.sender->rtp_timestamp);
    Put32(&out, report.sender->packet_count);
    Put32(&out, report.sender->octet_count);
  }
  for (const ReportBlock& block : report.blocks) {
    PutBlock(&out, block);
  }
  PutHeader(
      &out, start, static_cast<uint8_t>(report.blocks.size()),
      report.sender.has_value() ? kRtcpSenderReport : kRtcpReceiverReport);

  start = out.size();
  out.resize(start + 4);
  Put32(&out, report.ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<uint8_t>(report.cname.size()));
  out.insert(out.end(), report.cname.begin(), report.cname.end());
  out.push_back(0);  // end of the item list
  PadToWord(&out);
  PutHeader(&out, start, 1, kRtcpSourceDescription);

  if (report.bye) {
    start = out.size();
    out.resize(start + 4);
    Put32(&out, report.ssrc);
    if (!report.bye_reason.empty()) {
      out.push_back(static_cast<uint8_t>(report.bye_reason.size()));
      out.insert(out.end(), report.bye_reason.begin(), report.bye_reason.end());
      PadToWord(&out);
    }
    PutHeader(&out, start, 1, kRtcpBye);
  }
  return out;
}

uint32_t SystemRandom32() {
  // Not a seeded generator: a start that can be guessed gives known
  // plaintext at known keystream offsets (RFC 3550 5.1).
  std::random_device device;
  return device();
}

RtpPacketizer::RtpPacketizer(uint32_t ssrc,
                             uint8_t payload_type,
                             const std::function<uint32_t()>& random)
    : ssrc_(ssrc),
      payload_type_(payload_type & 0x7f),
      sequence_(static_cast<uint16_t>(random())),
      timestamp_(random()),
      last_timestamp_(timestamp_) {}

RtpPacketizer::RtpPacketizer(uint32_t ssrc,
                             uint8_t payload_type,
                             uint16_t next_sequence,
                             uint32_t next_timestamp)
    : ssrc_(ssrc),
      payload_type_(payload_type & 0x7f),
      sequence_(next_sequence),
      timestamp_(next_timestamp),
      last_timestamp_(next_timestamp) {}

std::vector<uint8_t> RtpPacketizer::Packetize(std::span<const uint8_t> payload,
                                              uint32_t samples) {
  std::vector<uint8_t> out;
  out.reserve(kRtpHeaderSize + payload.size());
  out.push_back(0x80);
  out.push_back(
      static_cast<uint8_t>((marker_next_ ? 0x80 : 0) | payload_type_));
  Put16(&out, sequence_);
  Put32(&out, timestamp_);
  Put32(&out, ssrc_);
  out.insert(out.end(), payload.begin(), payload.end());
  marker_next_ = false;
  last_timestamp_ = timestamp_;
  ++sequence_;
  timestamp_ += samples;
  ++packet_count_;
  octet_count_ += static_cast<uint32_t>(payload.size());
  return out;
}

void RtpPacketizer::SkipSilence(uint32_t samples) {
  timestamp_ += samples;
  marker_next_ = true;
}

void ReceiverStatistics::Restart(uint16_t sequence) {
  base_sequence_ = sequence;
  max_sequence_ = sequence;
  bad_sequence_ = kSequenceMod + 1;
  cycles_ = 0;
  received_ = 0;
  received_prior_ = 0;
  expected_prior_ = 0;
}

void ReceiverStatistics::OnPacket(uint16_t sequence,
                                  uint32_t rtp_timestamp,
                                  uint32_t arrival) {
  if (!started_) {
    started_ = true;
    Restart(sequence);
  } else {
    const uint16_t delta = static_cast<uint16_t>(sequence - max_sequence_);
    if (delta < kMaxDropout) {
      if (sequence < max_sequence_) {
        cycles_ += kSequenceMod;
      }
      max_sequence_ = sequence;
    } else if (delta <= kSequenceMod - kMaxMisorder) {
      if (sequence == bad_sequence_) {
        // Two packets in order after a large jump: the sender restarted.
        Restart(sequence);
      } else {
        bad_sequence_ = (sequence + 1u) & (kSequenceMod - 1);
        return;
      }
    }
    // Otherwise a duplicate or a late packet: counted, nothing moves.
  }
  ++received_;

  const uint32_t transit = arrival - rtp_timestamp;
  if (have_transit_) {
    int32_t d = static_cast<int32_t>(transit - last_transit_);
    const uint32_t magnitude =
        d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d))
              : static_cast<uint32_t>(d);
    jitter_q4_ += magnitude - ((jitter_q4_ + 8) >> 4);
  }
  last_transit_ = transit;
  have_transit_ = true;
}

void ReceiverStatistics::OnSenderReport(uint64_t sr_ntp_time,
                                        uint64_t arrival_ntp_time) {
  last_sr_ = NtpMiddle(sr_ntp_time);
  last_sr_arrival_ = arrival_ntp_time;
  have_sr_ = true;
}

int64_t ReceiverStatistics::expected() const {
  if (received_ == 0) {
    return 0;
  }
  return static_cast<int64_t>(extended_highest_sequence()) -
         static_cast<int64_t>(base_sequence_) + 1;
}

ReportBlock ReceiverStatistics::MakeReportBlock(uint32_t ssrc,
                                                uint64_t now_ntp_time) {
  ReportBlock block;
  block.ssrc = ssrc;
  if (received_ != 0) {
    const int64_t expected_now = expected();
    block.cumulative_lost = static_cast<int32_t>(
        std::clamp<int64_t>(expected_now - static_cast<int64_t>(received_),
                            kMinCumulativeLost, kMaxCumulativeLost));
    const int64_t expected_interval = expected_now - expected_prior_;
    const int64_t received_interval =
        static_cast<int64_t>(received_ - received_prior_);
    const int64_t lost_interval = expected_interval - received_interval;
    expected_prior_ = expected_now;
    received_prior_ = received_;
    block.fraction_lost =
        expected_interval == 0 || lost_interval <= 0
            ? 0
            : static_cast<uint8_t>((lost_interval << 8) / expected_interval);
    block.extended_highest_sequence = extended_highest_sequence();
    block.jitter = jitter();
  }
  if (have_sr_) {
    block.last_sr = last_sr_;
    const uint64_t since =
        now_ntp_time > last_sr_arrival_ ? now_ntp_time - last_sr_arrival_ : 0;
    block.delay_since_last_sr =
        static_cast<uint32_t>(std::min<uint64_t>(since >> 16, UINT32_MAX));
  }
  return block;
}

std::optional<uint32_t> RoundTripMs(const ReportBlock& block,
                                    uint64_t arrival_ntp_time) {
  if (block.last_sr == 0) {
    return std::nullopt;
  }
  const uint32_t rtt =
      NtpMiddle(arrival_ntp_time) - block.last_sr - block.delay_since_last_sr;
  // A clock step or a forged block would read as days; no such round trip.
  if (static_cast<int32_t>(rtt) < 0) {
    return std::nullopt;
  }
  return static_cast<uint32_t>((static_cast<uint64_t>(rtt) * 1000) >> 16);
}

}  // namespace vomrex::media
