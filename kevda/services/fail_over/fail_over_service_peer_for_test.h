// Tests only: what the fail-over service keeps to itself, read and driven
// on the main looper as the service itself is.
#pragma once

#include <cstdint>

#include "base/threading/timer.h"
#include "kevda/services/fail_over/fail_over_service_impl.h"

namespace kevda {

class FailOverServiceTestPeer {
 public:
  // The delay the request timer was last armed with.
  static uint64_t armed_delay_ms(const FailOverServiceImpl& service) {
    return service.armed_delay_ms_;
  }
  static bool timer_armed(const FailOverServiceImpl& service) {
    return service.request_timer_ && service.request_timer_->IsRunning();
  }
  // Runs the timer's task now instead of waiting for it.
  static void FireTimer(FailOverServiceImpl& service) {
    service.request_timer_.reset();
    service.ExecuteRequest();
  }
  // Replies handled so far.
  static int replies(const FailOverServiceImpl& service) {
    return service.replies_;
  }
};

}  // namespace kevda
