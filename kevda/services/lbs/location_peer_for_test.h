// Tests only: what a location request keeps to itself. Any thread, under
// the request's own locks.
#pragma once

#include <mutex>

#include "kevda/services/lbs/location.h"

namespace kevda {

class LocationTestPeer {
 public:
  // A time-out is armed for the running request.
  static bool has_pending_time_out(Location& location) {
    std::lock_guard lock(location.mutex_);
    return location.timeout_task_id_ != 0;
  }
  // The access status of the location service is watched.
  static bool status_watched(LocationImpl& location) {
    std::lock_guard lock(location.status_mutex_);
    return location.status_link_ != nullptr;
  }
};

}  // namespace kevda
