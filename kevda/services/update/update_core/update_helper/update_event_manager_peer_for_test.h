// Tests only: how many confirmation observers the update events hold.
#pragma once

#include <cstddef>

#include "kevda/services/update/update_core/update_helper/update_event_manager.h"

namespace UPDATE_CORE {

class UpdateEventManagerTestPeer {
 public:
  // The registered entries, expired ones included. On the update looper.
  static size_t observer_count(const UpdateEventManager& manager) {
    return manager.observers_.size();
  }
};

}  // namespace UPDATE_CORE
