// Tests of the session watch start from a monitor that has not started.
#pragma once

#include "quenmark/platform/desktop/sessionchange/platform_sessionchange.h"

class SessionChangeMonitorSlotTestPeer {
 public:
  static void Renew() { SessionChangeMonitorSlot::Renew(); }
};

// Replaces the process-wide monitor by a new one that has not started.
inline void ResetSessionChangeForTest() {
  SessionChangeMonitorSlotTestPeer::Renew();
}
