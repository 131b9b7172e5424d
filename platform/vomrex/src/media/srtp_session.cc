#include "media/srtp_session.h"

#include <srtp2/srtp.h>

#include <array>
#include <cstring>
#include <mutex>

#include "media/rtp.h"

namespace vomrex::media {
namespace {

bool InitializeLibrary() {
  // libsrtp keeps process-wide tables (its crypto kernel): set up once and
  // kept for the process's life, as the library is never unloaded mid-call.
  static const bool ok = srtp_init() == srtp_err_status_ok;
  return ok;
}

SrtpResult FromStatus(srtp_err_status_t status) {
  switch (status) {
    case srtp_err_status_ok:
      return SrtpResult::kOk;
    case srtp_err_status_auth_fail:
      return SrtpResult::kAuthFailed;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
    case srtp_err_status_pkt_idx_old:
      return SrtpResult::kReplayed;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
      return SrtpResult::kMalformed;
    default:
      return SrtpResult::kFailed;
  }
}

// Whether `packet` (without a trailer) is an RTP packet whose header libsrtp
// may walk: its own checks come after it has read the fixed header.
bool IsWholeRtp(std::span<const uint8_t> packet) {
  return ClassifyPacket(packet) == PacketKind::kRtp &&
         ParseRtp(packet).has_value();
}

// Whether the fixed header, CSRCs and extension header of a protected RTP
// packet fit in it: what libsrtp walks in the clear. The padding count is
// the payload's last byte, encrypted, so it cannot be read until after.
bool RtpHeaderFits(std::span<const uint8_t> packet) {
  if (packet.size() < kRtpHeaderSize || (packet[0] >> 6) != 2) {
    return false;
  }
  size_t length = kRtpHeaderSize + 4 * size_t{packet[0] & 0x0fu};
  if ((packet[0] & 0x10) != 0) {
    if (packet.size() < length + 4) {
      return false;
    }
    length += 4 + 4 * ((size_t{packet[length + 2]} << 8) | packet[length + 3]);
  }
  return packet.size() >= length;
}

bool IsRtcpHeader(std::span<const uint8_t> packet) {
  return ClassifyPacket(packet) == PacketKind::kRtcp;
}

}  // namespace

std::unique_ptr<SrtpSession> SrtpSession::Create(
    SrtpDirection direction,
    std::span<const uint8_t> master) {
  if (master.size() != kSrtpMasterLength || !InitializeLibrary()) {
    return nullptr;
  }
  std::array<unsigned char, kSrtpMasterLength> key;
  std::memcpy(key.data(), master.data(), key.size());
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // One template for every SSRC of the direction: each stream gets its own
  // rollover counter and replay window from its first packet on.
  policy.ssrc.type =
      direction == SrtpDirection::kSend ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = key.data();
  policy.window_size = 128;
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t session = nullptr;
  const srtp_err_status_t status = srtp_create(&session, &policy);
  // libsrtp has copied the key into its own derived keys.
  std::memset(key.data(), 0, key.size());
  if (status != srtp_err_status_ok || session == nullptr) {
    return nullptr;
  }
  return std::unique_ptr<SrtpSession>(new SrtpSession(session, direction));
}

SrtpSession::SrtpSession(srtp_ctx_t_* session, SrtpDirection direction)
    : session_(session), direction_(direction) {}

SrtpSession::~SrtpSession() {
  srtp_dealloc(session_);
}

SrtpResult SrtpSession::Count(SrtpResult result) {
  switch (result) {
    case SrtpResult::kOk:
      break;
    case SrtpResult::kMalformed:
      ++counters_.malformed;
      break;
    case SrtpResult::kAuthFailed:
      ++counters_.auth_failures;
      break;
    case SrtpResult::kReplayed:
      ++counters_.replays;
      break;
    case SrtpResult::kFailed:
      ++counters_.other_failures;
      break;
  }
  return result;
}

SrtpResult SrtpSession::ProtectRtp(std::vector<uint8_t>* packet) {
  if (direction_ != SrtpDirection::kSend) {
    return Count(SrtpResult::kFailed);
  }
  if (!IsWholeRtp(*packet)) {
    return Count(SrtpResult::kMalformed);
  }
  int length = static_cast<int>(packet->size());
  packet->resize(packet->size() + SRTP_MAX_TRAILER_LEN);
  const SrtpResult result =
      FromStatus(srtp_protect(session_, packet->data(), &length));
  packet->resize(result == SrtpResult::kOk
                     ? static_cast<size_t>(length)
                     : packet->size() - SRTP_MAX_TRAILER_LEN);
  return Count(result);
}

SrtpResult SrtpSession::UnprotectRtp(std::vector<uint8_t>* packet) {
  if (direction_ != SrtpDirection::kReceive) {
    return Count(SrtpResult::kFailed);
  }
  // A packet from the network: too big for the library's int lengths, or a
  // header that does not fit before the tag, goes no further.
  if (packet->size() < kRtpHeaderSize + kSrtpTagLength ||
      packet->size() > 0xffff || ClassifyPacket(*packet) != PacketKind::kRtp ||
      !RtpHeaderFits(std::span<const uint8_t>(*packet).first(packet->size() -
                                                             kSrtpTagLength))) {
    return Count(SrtpResult::kMalformed);
  }
  int length = static_cast<int>(packet->size());
  const SrtpResult result =
      FromStatus(srtp_unprotect(session_, packet->data(), &length));
  if (result == SrtpResult::kOk) {
    packet->resize(static_cast<size_t>(length));
  }
  return Count(result);
}

SrtpResult SrtpSession::ProtectRtcp(std::vector<uint8_t>* packet) {
  if (direction_ != SrtpDirection::kSend) {
    return Count(SrtpResult::kFailed);
  }
  if (!IsRtcpHeader(*packet) || packet->size() % 4 != 0) {
    return Count(SrtpResult::kMalformed);
  }
  int length = static_cast<int>(packet->size());
  // libsrtp writes the E flag and index word and the tag after the packet.
  packet->resize(packet->size() + SRTP_MAX_TRAILER_LEN + 4);
  const SrtpResult result =
      FromStatus(srtp_protect_rtcp(session_, packet->data(), &length));
  packet->resize(result == SrtpResult::kOk
                     ? static_cast<size_t>(length)
                     : packet->size() - SRTP_MAX_TRAILER_LEN - 4);
  return Count(result);
}

SrtpResult SrtpSession::UnprotectRtcp(std::vector<uint8_t>* packet) {
  if (direction_ != SrtpDirection::kReceive) {
    return Count(SrtpResult::kFailed);
  }
  if (packet->size() < 8 + kSrtcpTrailerLength || packet->size() > 0xffff ||
      !IsRtcpHeader(*packet) ||
      // Our sessions always encrypt SRTCP (the E flag of the trailer).
      ((*packet)[packet->size() - kSrtcpTrailerLength] & 0x80) == 0) {
    return Count(SrtpResult::kMalformed);
  }
  int length = static_cast<int>(packet->size());
  const SrtpResult result =
      FromStatus(srtp_unprotect_rtcp(session_, packet->data(), &length));
  if (result == SrtpResult::kOk) {
    packet->resize(static_cast<size_t>(length));
  }
  return Count(result);
}

}  // namespace vomrex::media
