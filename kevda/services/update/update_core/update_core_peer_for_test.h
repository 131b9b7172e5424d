// Tests only: what the update core keeps to itself, read on the main
// looper as the core itself is, and the pace of its timers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kevda/services/update/update_core/update_core.h"

namespace UPDATE_CORE {

class UpdateCoreTestPeer {
 public:
  static UpdatePolicy* policy(const UpdateCore& core) {
    return core.upgrade_policy_.get();
  }
  static bool checking(const UpdateCore& core) {
    return static_cast<bool>(core.running_check_);
  }
  static size_t waiting(const UpdateCore& core) { return core.queue_.Size(); }
  static bool timer_armed(const UpdateCore& core) {
    return static_cast<bool>(core.check_timer_);
  }
  // Every timer the core arms from now on waits `delay / divisor` (at least
  // 1 ms); 1 restores real time.
  static void SetDelayDivisor(uint64_t divisor) {
    UpdateCore::DelayDivisor() = divisor == 0 ? 1 : divisor;
  }
};

}  // namespace UPDATE_CORE
