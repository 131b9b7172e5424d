// The reply body of the long connection's metadata update ("update-meta"),
// as the service reads it into an UpdateMetaPbRspPacket.
//
// Input: one byte that is the reply head's status (0 for most inputs: any
// odd byte is taken as 0), then the body.
//
// Contract: the result is one of the reply codes; a failed status never
// parses the body; an empty or unparsable body gives 2; a body that parses
// gives the code it carries (as ToPbRspCode maps it) and its message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "google/protobuf/stubs/logging.h"
#include "kevda/signal/business_rsp_packet.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    base::log::SetLogLevel(-1);
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  fuzz::Input input(data, size);
  const uint8_t status_byte = input.Byte();
  const int32_t status = (status_byte & 1) ? 0 : status_byte / 2;
  const std::string body(input.Rest());

  auto reply = std::make_shared<kevda::signal::PbRspPacket>("update-meta", body,
                                                            "id-1", status);
  kevda::signal::UpdateMetaPbRspPacket packet;
  packet.set_report(false);
  packet.Parse(reply);

  if (status != 0) {
    FUZZ_CHECK(packet.result == kevda::signal::kPbRspFailed,
               "a failed status is a failure");
    FUZZ_CHECK(packet.rsp_code == 0, "a failed reply's body is not read");
    return 0;
  }
  vrpc::tavelin::conn_common::UpdateMetaRsp rsp;
  if (body.empty() || !rsp.ParseFromString(body)) {
    FUZZ_CHECK(packet.result == kevda::signal::kPbRspNotParsed,
               "an empty or broken body is not parsed");
    return 0;
  }
  FUZZ_CHECK(packet.rsp_code == rsp.code(), "the code is the body's");
  FUZZ_CHECK(packet.message == rsp.message(), "the message is the body's");
  FUZZ_CHECK(packet.result == kevda::signal::ToPbRspCode(rsp.code()),
             "the result is the mapped code");
  return 0;
}
