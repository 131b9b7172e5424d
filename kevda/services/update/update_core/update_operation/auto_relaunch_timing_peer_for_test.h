// Tests only: the pace of the auto relaunch check. Set before an operation
// starts.
#pragma once

#include <cstdint>

#include "kevda/services/update/update_core/update_operation/upgrade_check_auto_relaunch_operation.h"

namespace UPDATE_CORE {

class AutoRelaunchTimingTestPeer {
 public:
  // A shorter tick (0: kAutoRelaunchTickMs), a smaller random extra, and the
  // local hour the window is judged by (null: the clock's).
  static void Set(uint64_t tick_ms,
                  int64_t max_extra_seconds,
                  int (*local_hour)()) {
    AutoRelaunchTiming::Tick() = tick_ms ? tick_ms : kAutoRelaunchTickMs;
    AutoRelaunchTiming::MaxExtra() = max_extra_seconds;
    AutoRelaunchTiming::Hour() =
        local_hour ? local_hour : &AutoRelaunchTiming::ClockLocalHour;
  }
};

}  // namespace UPDATE_CORE
