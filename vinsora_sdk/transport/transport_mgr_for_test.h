// Tests of the transport run it on a clock of their own, make its thread
// creation fail and read its in-flight count.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "vinsora_sdk/transport/transport_mgr.h"

namespace vinsora {

class TransportMgrTestPeer {
 public:
  // The monotonic clock of the storage load gate; empty: the real one.
  static void SetClock(std::function<TransportMgr::Clock::time_point()> clock) {
    TransportMgr::SetClock(std::move(clock));
  }
  static void FailThreadCreation(bool fail) {
    TransportMgr::FailThreadCreation(fail);
  }
  // The in-flight count after the last pass.
  static size_t InFlight(const TransportMgr& manager) {
    return manager.in_flight_count_;
  }
};

}  // namespace vinsora
