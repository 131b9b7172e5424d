// The head of one long-connection frame: the seven fields of the protobuf
// Head, filled for sending or read from received bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vrpc::tavelin::conn_common {
class Head;
}  // namespace vrpc::tavelin::conn_common

namespace kevda::signal {

class PacketHeader : public std::enable_shared_from_this<PacketHeader> {
 public:
  PacketHeader();
  virtual ~PacketHeader();
  PacketHeader(const PacketHeader&) = delete;
  PacketHeader& operator=(const PacketHeader&) = delete;

  // Stores the five values a client writes (need_ack and status stay at
  // their defaults) and returns the serialized Head, also kept as bytes().
  std::string Serialize(uint32_t cmd_type,
                        uint32_t seq_no,
                        const std::string& cmd,
                        const std::string& msg_id,
                        const std::string& module);
  // Parses received head bytes; on success all seven fields are copied in.
  // False when the bytes are no valid Head (a text field that is not UTF-8
  // included); the fields are then left as they were.
  bool Parse(const std::string& bytes);

  bool need_ack() const { return need_ack_; }
  uint32_t cmd_type() const { return cmd_type_; }
  uint32_t seq_no() const { return seq_no_; }
  const std::string& cmd() const { return cmd_; }
  const std::string& msg_id() const { return msg_id_; }
  const std::string& module() const { return module_; }
  int32_t status() const { return status_; }
  // The bytes last written by Serialize or given to Parse.
  const std::string& bytes() const { return bytes_; }
  const vrpc::tavelin::conn_common::Head& head() const { return *head_; }

 private:
  bool need_ack_ = false;
  uint32_t cmd_type_ = 0;
  uint32_t seq_no_ = 0;
  std::string cmd_;
  std::string msg_id_;
  std::string module_;
  int32_t status_ = 0;
  std::string bytes_;
  std::unique_ptr<vrpc::tavelin::conn_common::Head> head_;
};

}  // namespace kevda::signal
