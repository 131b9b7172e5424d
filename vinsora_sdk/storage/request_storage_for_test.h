// Tests of the request store open a key again as a new process would.
#pragma once

#include "vinsora_sdk/storage/request_storage.h"

namespace vinsora {

class InstanceLocksTestPeer {
 public:
  static void ReleaseAll() { InstanceLocks::ReleaseAll(); }
};

// Forgets this process's instance locks, so that a fresh storage of a key
// already opened counts as the first process again.
inline void ReleaseInstanceLocksForTest() {
  InstanceLocksTestPeer::ReleaseAll();
}

}  // namespace vinsora
