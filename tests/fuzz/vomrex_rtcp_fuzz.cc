// The media leg's compound RTCP parser on reports as they arrive.
//
// Input: the bytes of one compound packet. Contract:
// - a parsed compound demultiplexes as RTCP and starts with an SR or RR;
// - what it read fits in what it was given: 24 bytes per report block, 12
//   per picture loss indication, the CNAMEs and BYE reasons at most 255
//   bytes;
// - each report, built again by the library's own writer with its blocks
//   and the first CNAME, parses back to the same report.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "media/rtp.h"

using vomrex::media::BuildRtcpCompound;
using vomrex::media::ClassifyPacket;
using vomrex::media::PacketKind;
using vomrex::media::ParseRtcpCompound;
using vomrex::media::RtcpReportToSend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto compound = ParseRtcpCompound(std::span<const uint8_t>(data, size));
  if (!compound.has_value()) {
    return 0;
  }
  FUZZ_CHECK(ClassifyPacket({data, size}) == PacketKind::kRtcp,
             "a parsed compound demultiplexes as RTCP");
  FUZZ_CHECK(data[1] == 200 || data[1] == 201, "starts with an SR or RR");
  FUZZ_CHECK(size % 4 == 0, "whole words");
  size_t blocks = 0;
  for (const auto& sr : compound->sender_reports) {
    blocks += sr.blocks.size();
  }
  for (const auto& rr : compound->receiver_reports) {
    blocks += rr.blocks.size();
  }
  FUZZ_CHECK(blocks * 24 <= size, "report blocks inside the packet");
  for (const auto& c : compound->cnames) {
    FUZZ_CHECK(c.cname.size() <= 255, "CNAME length");
  }
  // RR (8 bytes at least) and 12 bytes a PLI.
  FUZZ_CHECK(compound->plis.size() * 12 + 8 <= size || compound->plis.empty(),
             "PLIs inside the packet");
  for (const auto& bye : compound->byes) {
    FUZZ_CHECK(bye.reason.size() <= 255, "BYE reason length");
    FUZZ_CHECK(bye.ssrcs.size() <= 31, "BYE count");
  }

  const std::string cname =
      compound->cnames.empty() ? std::string() : compound->cnames[0].cname;
  for (const auto& sr : compound->sender_reports) {
    RtcpReportToSend report;
    report.ssrc = sr.ssrc;
    report.sender = sr.info;
    report.blocks = sr.blocks;
    report.cname = cname;
    const auto again = ParseRtcpCompound(BuildRtcpCompound(report));
    FUZZ_CHECK(again.has_value() && again->sender_reports.size() == 1 &&
                   again->sender_reports[0] == sr,
               "an SR built again reads the same");
  }
  for (const auto& rr : compound->receiver_reports) {
    RtcpReportToSend report;
    report.ssrc = rr.ssrc;
    report.blocks = rr.blocks;
    report.cname = cname;
    report.bye = true;
    const auto again = ParseRtcpCompound(BuildRtcpCompound(report));
    FUZZ_CHECK(again.has_value() && again->receiver_reports.size() == 1 &&
                   again->receiver_reports[0] == rr &&
                   again->cnames.size() == 1 &&
                   again->cnames[0].cname == cname && again->byes.size() == 1,
               "an RR built again reads the same");
  }
  return 0;
}
