// SRTP and SRTCP of the media leg: AES_CM_128_HMAC_SHA1_80 (RFC 3711) with
// the default key-derivation rate, SRTCP encrypted. One session is one
// direction: the sender's master key and salt, 30 bytes as the control leg
// carries them. Not thread-safe: one media thread uses a session.
#ifndef VOMREX_SRC_MEDIA_SRTP_SESSION_H_
#define VOMREX_SRC_MEDIA_SRTP_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct srtp_ctx_t_;

namespace vomrex::media {

inline constexpr size_t kSrtpMasterLength = 30;  // 16 key + 14 salt
inline constexpr size_t kSrtpTagLength = 10;
// The SRTCP trailer: E flag and index, then the tag.
inline constexpr size_t kSrtcpTrailerLength = 4 + kSrtpTagLength;

enum class SrtpDirection { kSend, kReceive };

enum class SrtpResult {
  kOk,
  kMalformed,   // not an RTP or RTCP packet of the right shape
  kAuthFailed,  // the tag does not match: not from the key's holder
  kReplayed,    // an index seen before, or too old for the replay window
  kFailed,      // any other refusal of the library
};

struct SrtpCounters {
  uint64_t malformed = 0;
  uint64_t auth_failures = 0;
  uint64_t replays = 0;
  uint64_t other_failures = 0;
};

class SrtpSession {
 public:
  // Null when `master` is not 30 bytes or the library refuses the policy.
  static std::unique_ptr<SrtpSession> Create(SrtpDirection direction,
                                             std::span<const uint8_t> master);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpDirection direction() const { return direction_; }

  // In place: *packet grows by the tag (RTP) or the trailer (RTCP) on
  // protect and shrinks on unprotect. Only a send session protects and only
  // a receive session unprotects. A refused packet is left unusable (it may
  // be partly decrypted) and counted.
  SrtpResult ProtectRtp(std::vector<uint8_t>* packet);
  SrtpResult UnprotectRtp(std::vector<uint8_t>* packet);
  SrtpResult ProtectRtcp(std::vector<uint8_t>* packet);
  SrtpResult UnprotectRtcp(std::vector<uint8_t>* packet);

  const SrtpCounters& counters() const { return counters_; }

 private:
  SrtpSession(srtp_ctx_t_* session, SrtpDirection direction);
  SrtpResult Count(SrtpResult result);

  srtp_ctx_t_* session_;
  SrtpDirection direction_;
  SrtpCounters counters_;
};

}  // namespace vomrex::media

#endif  // VOMREX_SRC_MEDIA_SRTP_SESSION_H_
