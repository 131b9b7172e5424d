// Tests of the transport run it on a clock of their own, make its thread
// creation fail and read its in-flight count.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "vinsora_sdk/transport/transport_mgr.h"

namespace vinsora {

class TransportMgrTestPeer {
 private:
  [[noreturn]] static std::thread FailToStartThread(std::function<void()>) {
    throw std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again),
        "thread creation");
  }

 public:
  // The monotonic clock of the storage load gate; empty: the real one.
  static void SetClock(std::function<TransportMgr::Clock::time_point()> clock) {
    TransportMgr::SetClock(std::move(clock));
  }
  // Thread creation fails from now on as in a process out of threads, or
  // works again.
  static void FailThreadCreation(bool fail) {
    TransportMgr::SetThreadMaker(fail ? &FailToStartThread : nullptr);
  }
  // The in-flight count after the last pass.
  static size_t InFlight(const TransportMgr& manager) {
    return manager.in_flight_count_;
  }
};

}  // namespace vinsora
