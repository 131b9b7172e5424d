// A typed reply of a long-connection request: the reply's result, message
// and body, parsed by the concrete reply type `T`, and reported to the
// packet statistics.
#pragma once

#include <memory>
#include <string>

#include "base/log/log_writer.h"
#include "google/protobuf/message.h"
#include "kevda/signal/pb_packet.h"
#include "kevda/signal/signal_packet_statistics.h"

namespace kevda::signal {

// Derived replies supply DoParse and Parse drives it. Copying is disabled, so one object stands
// for one reply.
template <typename T>
class BusinessRspPacket {
 public:
  BusinessRspPacket() = default;
  BusinessRspPacket(const BusinessRspPacket&) = delete;
  BusinessRspPacket& operator=(const BusinessRspPacket&) = delete;
  virtual ~BusinessRspPacket() {
    // A successful reply whose content was never passed to PrintContent is logged here, since by
    // now no such call can still come.
    if (result == kPbRspSuccess && !printed_) {
      KLOG(1) << "do not print pb content, please send your pb struct "
                 "instance to PrintContent in DoParse(),\n"
                 "as UpdateMetaPbRspPacket::DoParse does";
    }
  }

  // A null reply changes nothing: result stays kPbRspNotParsed and no report is made.
  void Parse(const std::shared_ptr<PbRspPacket>& reply) {
    if (!reply)
      return;
    reply->Parse();
    result = reply->result;
    message = reply->message;
    cmd = reply->cmd;
    msg_id = reply->msg_id;
    cost_time = reply->cost_time;
    // DoParse sees only the body of a successful reply, and its return value replaces result
    // before the report below.
    if (result == kPbRspSuccess)
      result = DoParse(reply->data);
    if (report_) {
      // A failed reply with status 503 is reported as 503 and one with status 0 as 1; other
      // results go out as they are.
      int64_t code = result;
      if (result == kPbRspFailed)
        code = reply->status != 0 ? static_cast<int64_t>(reply->status) : 1;
      SignalPacketStatistics::GetInstance()->Report(cost_time, msg_id, message,
                                                    cmd, code);
    }
  }

  void PrintContent(const google::protobuf::Message& content) {
    // Set even when the text is empty, so an empty message also silences the destructor's log.
    printed_ = true;
    const std::string text = content.ShortDebugString();
    if (!text.empty()) {
      KLOG(6) << "============= On Pb Parse Complete ===============\nmsg_id:"
              << msg_id << "\ncmd:" << cmd << "\n"
              << text;
    }
  }

  void set_report(bool report) { report_ = report; }

  int32_t result = kPbRspNotParsed;
  std::string cmd;
  std::string msg_id;
  std::string cost_time;
  std::string message;

 protected:
  // Runs after cmd and msg_id are filled, which PrintContent logs.
  virtual int32_t DoParse(const std::string& body) = 0;

 private:
  bool printed_ = false;
  bool report_ = true;
};

// The reply of "update-meta".
class UpdateMetaPbRspPacket : public BusinessRspPacket<UpdateMetaPbRspPacket> {
 public:
  int32_t rsp_code = 0;

 protected:
  int32_t DoParse(const std::string& body) override;
};

}  // namespace kevda::signal
