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

class ChannelDataInterceptor {
 public:
  virtual ~ChannelDataInterceptor() = default;
  // The bytes to send instead of `data` (a packed frame, or with `packed`
  // false the raw body).
  virtual base::threading::Future<std::string> InterceptSend(
      const std::string& data,
      bool packed) = 0;
  // A packet to handle in addition to the received one.
  virtual base::threading::Future<PbInfo> InterceptReceive(
      const std::string& packet,
      const PbInfo& info,
      bool packed) = 0;
};

}  // namespace kevda::signal
