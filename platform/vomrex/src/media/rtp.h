// RTP and RTCP of the media leg (RFC 3550), RTCP multiplexed on the RTP port
// (RFC 5761): the packetizer of a send stream, strict parsers of what
// arrives, the receiver statistics of a receive stream and the compound
// reports built from them.
//
// The parsers read only inside the span they are given and refuse rather
// than guess: a packet from the network is trusted only after SRTP has
// authenticated it, and even then its lengths are checked one by one.
#ifndef VOMREX_SRC_MEDIA_RTP_H_
#define VOMREX_SRC_MEDIA_RTP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vomrex::media {

inline constexpr uint8_t kOpusPayloadType = 111;
inline constexpr size_t kRtpHeaderSize = 12;

inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpApp = 204;
// Feedback (RFC 4585): transport-layer (not used here) and payload-specific,
// of which the picture loss indication (FMT 1) asks a video sender for a
// key frame.
inline constexpr uint8_t kRtcpTransportFeedback = 205;
inline constexpr uint8_t kRtcpPayloadFeedback = 206;
inline constexpr uint8_t kRtcpPliFormat = 1;

enum class PacketKind { kRtp, kRtcp, kInvalid };

// RFC 5761: on a shared port the second byte tells RTCP (packet types 200 to
// 206) from RTP (whose payload types keep clear of 72 to 78 with the marker).
// Anything that is not version 2 or shorter than a header is invalid.
PacketKind ClassifyPacket(std::span<const uint8_t> packet);

// A parsed RTP packet. The spans point into the buffer given to ParseRtp.
struct RtpPacketView {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  bool has_extension = false;
  uint16_t extension_profile = 0;
  std::span<const uint8_t> extension;  // the extension's words, no header
  std::span<const uint8_t> payload;    // without padding
  uint8_t padding = 0;                 // padding bytes removed, the count's too
};

// Version 2; CSRC list, extension and padding inside the packet; a padding
// count of at least 1 that leaves the header whole; not an RTCP packet type
// in the payload-type field.
std::optional<RtpPacketView> ParseRtp(std::span<const uint8_t> packet);

// One report block (RFC 3550 6.4.1).
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24 bits, signed
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;               // in timestamp units
  uint32_t last_sr = 0;              // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sr = 0;  // in 1/65536 s

  bool operator==(const ReportBlock&) const = default;
};

struct SenderInfo {
  uint64_t ntp_time = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;

  bool operator==(const SenderInfo&) const = default;
};

struct RtcpSenderReport {
  uint32_t ssrc = 0;
  SenderInfo info;
  std::vector<ReportBlock> blocks;

  bool operator==(const RtcpSenderReport&) const = default;
};

struct RtcpReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;

  bool operator==(const RtcpReceiverReport&) const = default;
};

// The CNAME of one SDES chunk; its other items are skipped.
struct SdesCname {
  uint32_t ssrc = 0;
  std::string cname;  // empty when the chunk has none

  bool operator==(const SdesCname&) const = default;
};

struct RtcpBye {
  std::vector<uint32_t> ssrcs;
  std::string reason;

  bool operator==(const RtcpBye&) const = default;
};

// A picture loss indication: who asks (`sender_ssrc`) for a key frame of
// which stream (`media_ssrc`).
struct RtcpPli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;

  bool operator==(const RtcpPli&) const = default;
};

struct RtcpCompound {
  std::vector<RtcpSenderReport> sender_reports;
  std::vector<RtcpReceiverReport> receiver_reports;
  std::vector<SdesCname> cnames;
  std::vector<RtcpBye> byes;
  std::vector<RtcpPli> plis;
  // APP, transport feedback, payload feedback other than a PLI and packet
  // types this side does not use, counted and skipped.
  int skipped_packets = 0;
};

// A compound packet as RFC 3550 A.2 checks it: every packet version 2, the
// first an SR or RR, padding only on the last, the lengths adding up to the
// whole, and each packet's contents inside its own length.
std::optional<RtcpCompound> ParseRtcpCompound(std::span<const uint8_t> packet);

// What one compound report of ours says: an SR when `sender` is set (the
// stream sends), else an RR; then SDES with the CNAME; then BYE when
// `bye` is set. At most 31 report blocks (the count field's limit).
struct RtcpReportToSend {
  uint32_t ssrc = 0;
  std::optional<SenderInfo> sender;
  std::vector<ReportBlock> blocks;
  std::string cname;
  bool bye = false;
  std::string bye_reason;
};
// Empty when there are more than 31 blocks or the CNAME or the reason is
// longer than 255 bytes.
std::vector<uint8_t> BuildRtcpCompound(const RtcpReportToSend& report);

// A random 32-bit value from the system's entropy source: the starting
// sequence numbers and timestamps of RtpPacketizer, and SSRCs.
uint32_t SystemRandom32();

// The send side of one RTP stream. Sequence number and timestamp start at
// values of `random` (RFC 3550 5.1: so that known plaintext is not at known
// offsets), the marker is set on the first packet after a silence.
class RtpPacketizer {
 public:
  RtpPacketizer(uint32_t ssrc,
                uint8_t payload_type,
                const std::function<uint32_t()>& random);
  // Carries on where an earlier packetizer of the same SSRC stopped
  // (its next_sequence() and next_timestamp()): the SRTP context of the
  // leg remembers the highest index it protected for that SSRC and refuses
  // a packet below it as a replay.
  RtpPacketizer(uint32_t ssrc,
                uint8_t payload_type,
                uint16_t next_sequence,
                uint32_t next_timestamp);

  // The next packet: header and payload; `samples` is the payload's duration
  // in timestamp units, added to the timestamp after it.
  std::vector<uint8_t> Packetize(std::span<const uint8_t> payload,
                                 uint32_t samples);
  // Nothing was sent for `samples` of silence (discontinuous transmission):
  // the timestamp moves on by that much and the next packet carries the
  // marker. The sequence number does not move: no packet was lost.
  void SkipSilence(uint32_t samples);

  uint32_t ssrc() const { return ssrc_; }
  uint16_t next_sequence() const { return sequence_; }
  uint32_t next_timestamp() const { return timestamp_; }
  // The timestamp of the last packet sent, for the SR.
  uint32_t last_timestamp() const { return last_timestamp_; }
  uint32_t packet_count() const { return packet_count_; }
  uint32_t octet_count() const { return octet_count_; }

 private:
  uint32_t ssrc_;
  uint8_t payload_type_;
  uint16_t sequence_;
  uint32_t timestamp_;
  uint32_t last_timestamp_;
  bool marker_next_ = true;
  uint32_t packet_count_ = 0;
  uint32_t octet_count_ = 0;
};

// The middle 32 bits of a 32.32 NTP time, as LSR carries it.
inline uint32_t NtpMiddle(uint64_t ntp_time) {
  return static_cast<uint32_t>(ntp_time >> 16);
}

// The receive side of one RTP stream (RFC 3550 A.1, A.3 and A.8). The SSRC
// is known from signalling and SRTP has authenticated the packet, so there
// is no probation: the first packet starts the count.
class ReceiverStatistics {
 public:
  // `arrival` is the arrival time in the stream's timestamp units (48 kHz
  // for Opus), from any fixed origin.
  void OnPacket(uint16_t sequence, uint32_t rtp_timestamp, uint32_t arrival);
  // The peer's SR: its NTP time, and when it arrived (NTP 32.32), for LSR
  // and DLSR.
  void OnSenderReport(uint64_t sr_ntp_time, uint64_t arrival_ntp_time);

  // The report block at `now_ntp_time`; starts the next interval of the
  // loss fraction. Without a packet received, a block of zeros.
  ReportBlock MakeReportBlock(uint32_t ssrc, uint64_t now_ntp_time);

  bool has_packets() const { return received_ != 0; }
  uint32_t extended_highest_sequence() const { return cycles_ + max_sequence_; }
  int64_t expected() const;
  int64_t cumulative_lost() const { return expected() - received_; }
  uint64_t received() const { return received_; }
  // Interarrival jitter in timestamp units (the A.8 estimate, rounded down).
  uint32_t jitter() const { return jitter_q4_ >> 4; }

 private:
  void Restart(uint16_t sequence);

  bool started_ = false;
  uint16_t max_sequence_ = 0;
  uint32_t cycles_ = 0;  // wraps, times 65536
  uint32_t base_sequence_ = 0;
  uint32_t bad_sequence_ = 0;
  uint64_t received_ = 0;
  int64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  uint32_t last_transit_ = 0;
  bool have_transit_ = false;
  uint32_t jitter_q4_ = 0;  // jitter times 16, as A.8 keeps it
  uint32_t last_sr_ = 0;
  uint64_t last_sr_arrival_ = 0;
  bool have_sr_ = false;
};

// Round-trip time from a report block about our own stream, received at
// `arrival_ntp_time` (RFC 3550 6.4.1), in milliseconds; empty without an SR
// of ours reflected in it.
std::optional<uint32_t> RoundTripMs(const ReportBlock& block,
                                    uint64_t arrival_ntp_time);

}  // namespace vomrex::media

#endif  // VOMREX_SRC_MEDIA_RTP_H_
