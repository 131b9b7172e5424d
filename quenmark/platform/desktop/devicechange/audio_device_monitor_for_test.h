// Tests of the device watch start it again.
#pragma once

#include "quenmark/platform/desktop/devicechange/audio_device_monitor.h"

class DeviceChangeStartTestPeer {
 public:
  static void Forget() { DeviceChangeStart::Forget(); }
};

// Forgets the start and drops the watcher (no main looper running).
inline void ResetDeviceChangeForTest() {
  DeviceChangeStartTestPeer::Forget();
}
