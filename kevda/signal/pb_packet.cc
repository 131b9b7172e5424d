/*
 * Builds the request and reply packets and turns a message into log text. A reply starts out
 * unparsed, and its result and data mean something only after Parse() has looked at the status.
 */
#include "kevda/signal/pb_packet.h"

#include "base/json/json_convert.h"
#include "base/log/log_writer.h"
#include "base/variant/variant_util.h"
#include "util/protobuf/message_json.h"

namespace kevda::signal {

PbRspCode ToPbRspCode(int64_t code) {
  // The switch runs on the full 64-bit value before the cast, so 4294967296 becomes -1 instead of
  // being cut down to 0, which is success.
  switch (code) {
    case kPbRspSuccess:
    case kPbRspFailed:
    case kPbRspNotParsed:
    case kPbRspPendingTimeout:
    case kPbRsp209:
    case kPbRspChannelClosed:
    case kPbRspNotLoggedIn:
    case kPbRspSendRefused:
    case kPbRsp400:
    case kPbRsp600:
      return static_cast<PbRspCode>(code);
    default:
      return kPbRspUnknown;
  }
}

PbRspPacket::PbRspPacket(std::string cmd,
                         std::string body,
                         std::string msg_id,
                         int32_t status)
    : status(static_cast<uint32_t>(status)),
      msg_id(std::move(msg_id)),
      cmd(std::move(cmd)),
      body(std::move(body)) {}

void PbRspPacket::Parse() {
  // A failed reply keeps its body, but data stays empty.
  if (status != 0) {
    KLOG(6) << "[Signal] -------------- Pb Receive -------------";
    KLOG(6) << "[Signal] Parse Error cmd:" << cmd << ", msg_id:" << msg_id
            << ", status error:" << status << ", msg:" << message;
    result = kPbRspFailed;
    return;
  }
  result = kPbRspSuccess;
  // A copy, not a move: the packet statistics read the size of body.
  data = body;
}

std::shared_ptr<PbReqPacket> GeneratePbReqPacket(const std::string& cmd,
                                                 const std::string& body,
                                                 const std::string& module,
                                                 const std::string& debug) {
  if (!debug.empty()) {
    KLOG(6) << "[Signal]-------------- Pb Send -------------\n[Signal]"
            << debug;
  }
  // The constructor takes module before body, the reverse of this function's parameters. All are
  // strings, so a swap would still compile.
  return std::make_shared<PbReqPacket>(cmd, module, body);
}

std::string MessageToLogString(const google::protobuf::Message& message,
                               const std::set<std::string>& hidden_keys) {
  util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.always_print_primitive_fields = true;
  // hidden_keys are matched against these names, so they must be spelled as declared, such as
  // bus_params_md5.
  options.preserve_proto_field_names = true;
  std::string json;
  util::MessageToJsonString(message, &json, options);
  const base::variant::Variant value = base::json::JsonStrToVariant(json);
  return base::variant::VariantToStringWithout(&value, hidden_keys, false);
}

}  // namespace kevda::signal
