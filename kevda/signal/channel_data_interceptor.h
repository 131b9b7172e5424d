// The developer mock layer's view of one channel's traffic: it may replace
// the bytes that go out and add packets to those that come in. Made only when
// mocking is switched on; the channel client works without one.
#pragma once

#include <cstdint>
#include <string>

#include "base/threading/future.h"

namespace kevda::signal {

// One received packet as the interceptor sees it.
struct PbInfo {
  uint32_t status = 0;
  uint32_t cmd_type = 0;
  std::string cmd;
  std::string msg_id;
  bool need_ack = false;
  std::string body;
};

// How a channel packet is framed: 0 a plain-text (xmpp) frame, any other
// value a protobuf frame.
using PacketFrameType = int32_t;
inline constexpr PacketFrameType kPacketFrameXmpp = 0;
inline constexpr PacketFrameType kPacketFramePb = 1;

class ChannelDataInterceptor {
 public:
  virtual ~ChannelDataInterceptor() = default;
  // The bytes to send instead of `data` (packed packet bytes of a protobuf
  // frame, or the raw text of a plain-text frame). A future that never
  // completes means nothing is sent for this packet.
  virtual base::threading::Future<std::string> InterceptSend(
      const std::string& data,
      PacketFrameType frame_type) = 0;
  // A packet to handle in addition to the received `packet` (its whole
  // bytes); `info` is the channel's own reading of it.
  virtual base::threading::Future<PbInfo> InterceptReceivePacket(
      const std::string& packet,
      const PbInfo& info,
      PacketFrameType frame_type) = 0;
  // Bytes to take in addition to the received `data`.
  virtual base::threading::Future<std::string> InterceptReceive(
      const std::string& data,
      PacketFrameType frame_type) = 0;
};

}  // namespace kevda::signal
