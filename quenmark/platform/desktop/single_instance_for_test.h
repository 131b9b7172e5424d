// Tests of the single-instance socket wait shorter for a silent peer.
#pragma once

#include "quenmark/platform/desktop/single_instance.h"

namespace tv {

class SingleInstanceReceiveTimeoutTestPeer {
 public:
  static void Set(unsigned timeout_ms) {
    SingleInstanceReceiveTimeout::Set(timeout_ms);
  }
};

// The time a connection accepted from now on may take to send its whole
// message (0: the default of 15 s).
inline void SetSingleInstanceReceiveTimeoutForTest(unsigned timeout_ms) {
  SingleInstanceReceiveTimeoutTestPeer::Set(timeout_ms);
}

}  // namespace tv
