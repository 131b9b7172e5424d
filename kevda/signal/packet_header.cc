#include "kevda/signal/packet_header.h"

#include "base/log/log_writer.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"

namespace kevda::signal {

PacketHeader::PacketHeader()
    : head_(std::make_unique<vrpc::tavelin::conn_common::Head>()) {}

PacketHeader::~PacketHeader() = default;

std::string PacketHeader::Serialize(uint32_t cmd_type,
                                    uint32_t seq_no,
                                    const std::string& cmd,
                                    const std::string& msg_id,
                                    const std::string& module) {
  KLOG(6) << "[Signal] [PB parser] send head, cmd_type:" << cmd_type
          << ", seq_no:" << seq_no << ", cmd:" << cmd << ", msg_id:" << msg_id
          << ", module:" << module;
  cmd_type_ = cmd_type;
  seq_no_ = seq_no;
  cmd_ = cmd;
  msg_id_ = msg_id;
  module_ = module;
  head_->Clear();
  head_->set_cmd_type(cmd_type);
  head_->set_seq_no(seq_no);
  head_->set_cmd(cmd);
  head_->set_msg_id(msg_id);
  head_->set_module(module);
  bytes_.clear();
  head_->SerializeToString(&bytes_);
  return bytes_;
}

bool PacketHeader::Parse(const std::string& bytes) {
  bytes_ = bytes;
  vrpc::tavelin::conn_common::Head parsed;
  if (!parsed.ParseFromString(bytes)) {
    KLOG(3) << "[Signal] [PB parser] parse head error, data:" << bytes;
    return false;
  }
  head_->CopyFrom(parsed);
  need_ack_ = parsed.need_ack();
  cmd_type_ = parsed.cmd_type();
  seq_no_ = parsed.seq_no();
  cmd_ = parsed.cmd();
  msg_id_ = parsed.msg_id();
  module_ = parsed.module();
  status_ = parsed.status();
  KLOG(6) << "[Signal] -------------- Pb Receive -------------";
  KLOG(6) << "[Signal] [PB parser] receive head, cmd_type:" << cmd_type_
          << ", seq_no:" << seq_no_ << ", cmd:" << cmd_
          << ", msg_id:" << msg_id_ << ", need_ack:" << (need_ack_ ? "1" : "0")
          << ", status:" << status_;
  return true;
}

}  // namespace kevda::signal
