// Tests of the call reports time them on clocks of their own.
#pragma once

#include <cstdint>

#include "quenmark/models/call/call_data_report_manager.h"

namespace tv {

class CallDataReportManagerTestPeer {
 public:
  // The tick clock (milliseconds) and the wall clock (seconds); null gives
  // back the real one.
  static void SetClocks(int64_t (*tick_ms)(), int64_t (*wall_s)()) {
    CallDataReportManager::SetClocks(tick_ms, wall_s);
  }
};

}  // namespace tv
