// The packet values of the long connection: a request as a caller builds it,
// a request with its msg_id as the data sender keeps it, and the reply of one
// request; with the reply result codes and the log form of a message.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kevda::signal {

// What a long-connection request completed with, as the client sees it.
enum PbRspCode : int32_t {
  kPbRspUnknown = -1,
  kPbRspSuccess = 0,
  kPbRspFailed = 1,     // the reply's status was not 0
  kPbRspNotParsed = 2,  // not parsed yet; an empty or unparsable body
  kPbRspPendingTimeout = 208,
  kPbRsp209 = 209,
  kPbRspChannelClosed = 210,
  kPbRspNotLoggedIn = 212,
  kPbRspSendRefused = 249,
  kPbRsp400 = 400,
  kPbRsp600 = 600,
};

// Each code of PbRspCode passes unchanged; any other value is -1.
PbRspCode ToPbRspCode(int64_t code);

class PbReqPacket {
 public:
  PbReqPacket() = default;
  PbReqPacket(std::string cmd, std::string module, std::string body)
      : cmd(std::move(cmd)), module(std::move(module)), body(std::move(body)) {}
  virtual ~PbReqPacket() = default;

  std::string cmd;
  std::string module;
  std::string body;
};

class PbPacket : public PbReqPacket {
 public:
  using PbReqPacket::PbReqPacket;
  std::string msg_id;  // given by the data sender before sending
};

class PbRspPacket {
 public:
  PbRspPacket(std::string cmd,
              std::string body,
              std::string msg_id,
              int32_t status);
  virtual ~PbRspPacket() = default;

  // Status 0: result 0 and the body taken as data. Otherwise result 1.
  void Parse();

  int32_t result = kPbRspNotParsed;
  std::string message;
  // The 32-bit status widened as unsigned: -1 is held as 4294967295.
  uint64_t status = 0;
  std::string msg_id;
  std::string data;
  std::string cmd;
  std::string cost_time;
  std::string body;
};

// A request of `module`/`cmd` with the serialized `body`. A non-empty `debug`
// (the body message's readable form) is logged first.
std::shared_ptr<PbReqPacket> GeneratePbReqPacket(const std::string& cmd,
                                                 const std::string& body,
                                                 const std::string& module,
                                                 const std::string& debug);

// `message` as text for a log line: JSON with the fields as declared and
// defaults printed, the values under `hidden_keys` (at any depth) masked.
std::string MessageToLogString(const google::protobuf::Message& message,
                               const std::set<std::string>& hidden_keys);

}  // namespace kevda::signal
