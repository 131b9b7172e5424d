// Tests only: a PacketProcessor delegate that keeps every packet it is
// handed, for the processor's unit tests and the frame fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kevda/signal/packet_processor.h"

namespace kevda::test {

// One packet as the processor delivered it; `frame` is the whole frame
// (prefix, head and body).
struct DeliveredPacket {
  int32_t status;
  uint32_t cmd_type;
  std::string cmd, msg_id;
  bool need_ack;
  std::string body, frame;
  bool operator==(const DeliveredPacket&) const = default;
};

class PacketRecorder : public signal::PacketProcessor::Delegate {
 public:
  void OnPacket(int32_t status,
                uint32_t cmd_type,
                const std::string& cmd,
                const std::string& msg_id,
                bool need_ack,
                const std::string& body,
                const std::string& frame) override {
    packets.push_back({status, cmd_type, cmd, msg_id, need_ack, body, frame});
  }
  std::vector<DeliveredPacket> packets;
};

}  // namespace kevda::test
