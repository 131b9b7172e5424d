// SRTP and SRTCP unprotect of what arrives on the media port, and protect
// of what the library itself would send.
//
// Input: a mode byte, a byte choosing a position, then a packet. Contract,
// with fresh sessions of one fixed key per input:
// - mode 0 (RTP) and 1 (RTCP): the bytes as they arrive. Unprotect never
//   reads outside them, a refusal is counted exactly once, and a packet that
//   passes is shorter by the tag (the trailer for RTCP);
// - mode 2 (RTP) and 3 (RTCP): the bytes as a plain packet. When the sender
//   takes it, the receiver gives back exactly the plain packet once, refuses
//   it as a replay the second time, and refuses it again with any one byte
//   changed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "media/srtp_session.h"

using vomrex::media::kSrtcpTrailerLength;
using vomrex::media::kSrtpMasterLength;
using vomrex::media::kSrtpTagLength;
using vomrex::media::SrtpCounters;
using vomrex::media::SrtpDirection;
using vomrex::media::SrtpResult;
using vomrex::media::SrtpSession;

namespace {

std::vector<uint8_t> Master() {
  std::vector<uint8_t> key(kSrtpMasterLength);
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(0x3c + 17 * i);
  }
  return key;
}

uint64_t Refusals(const SrtpCounters& c) {
  return c.malformed + c.auth_failures + c.replays + c.other_failures;
}

SrtpResult Unprotect(SrtpSession* s, bool rtcp, std::vector<uint8_t>* p) {
  return rtcp ? s->UnprotectRtcp(p) : s->UnprotectRtp(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const uint8_t mode = data[0] % 4;
  const uint8_t position = data[1];
  const std::vector<uint8_t> packet(data + 2, data + size);
  const bool rtcp = (mode & 1) != 0;
  const std::vector<uint8_t> master = Master();
  auto sender = SrtpSession::Create(SrtpDirection::kSend, master);
  auto receiver = SrtpSession::Create(SrtpDirection::kReceive, master);
  FUZZ_CHECK(sender && receiver, "sessions of a 30-byte key");

  if (mode < 2) {
    std::vector<uint8_t> p = packet;
    const SrtpResult result = Unprotect(receiver.get(), rtcp, &p);
    const uint64_t refusals = Refusals(receiver->counters());
    if (result == SrtpResult::kOk) {
      FUZZ_CHECK(refusals == 0, "a passed packet is not counted");
      FUZZ_CHECK(p.size() + (rtcp ? kSrtcpTrailerLength : kSrtpTagLength) ==
                     packet.size(),
                 "unprotect removes the trailer");
    } else {
      FUZZ_CHECK(refusals == 1, "one refusal counted once");
    }
    return 0;
  }

  std::vector<uint8_t> sealed = packet;
  const SrtpResult sent =
      rtcp ? sender->ProtectRtcp(&sealed) : sender->ProtectRtp(&sealed);
  if (sent != SrtpResult::kOk) {
    FUZZ_CHECK(sealed == packet, "a refused protect leaves the packet");
    return 0;
  }
  if (!sealed.empty()) {
    std::vector<uint8_t> changed = sealed;
    changed[position % changed.size()] ^=
        static_cast<uint8_t>(1u << (position % 8));
    FUZZ_CHECK(Unprotect(receiver.get(), rtcp, &changed) != SrtpResult::kOk,
               "a changed byte never passes");
  }
  std::vector<uint8_t> opened = sealed;
  FUZZ_CHECK(Unprotect(receiver.get(), rtcp, &opened) == SrtpResult::kOk,
             "what the sender protected passes");
  FUZZ_CHECK(opened == packet, "and reads as the plain packet");
  std::vector<uint8_t> again = sealed;
  FUZZ_CHECK(Unprotect(receiver.get(), rtcp, &again) == SrtpResult::kReplayed,
             "the second copy is a replay");
  return 0;
}
