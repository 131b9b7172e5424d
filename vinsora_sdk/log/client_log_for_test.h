// Tests of the client log start from a logger made afresh.
#pragma once

#include "vinsora_sdk/log/client_log.h"

namespace vinsora {

class ClientLogHolderTestPeer {
 public:
  static void Reset() { ClientLogHolder::Reset(); }
};

// The log on again and the process's logger gone (drained). Call while no
// entry is being written.
inline void ResetClientLogForTest() {
  ClientLogHolderTestPeer::Reset();
}

}  // namespace vinsora
