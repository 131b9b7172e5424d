// Tests of the call model's volume log run it on a clock of their own.
#pragma once

#include <cstdint>

#include "quenmark/models/call/call_voice_events.h"

namespace tv {

class CallVolumeLogClockTestPeer {
 public:
  static void Set(int64_t (*now_ms)()) { CallVolumeLogClock::Set(now_ms); }
};

// The clock (milliseconds) of the model's volume log batches; null gives
// back the wall clock.
inline void SetCallVolumeLogClockForTest(int64_t (*now_ms)()) {
  CallVolumeLogClockTestPeer::Set(now_ms);
}

}  // namespace tv
