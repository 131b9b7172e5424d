// Tests only: the pause of the install state before its installer starts.
#pragma once

#include <cstdint>

#include "kevda/services/update/update_core/update_policy/update_state/update_install_state.h"

namespace UPDATE_CORE {

class UpdateInstallStateTestPeer {
 public:
  // From now on; 0 restores kInstallStartDelayMs.
  static void SetStartDelayMs(uint64_t delay_ms) {
    UpdateInstallState::StartDelayMs() =
        delay_ms == 0 ? kInstallStartDelayMs : delay_ms;
  }
};

}  // namespace UPDATE_CORE
