// Tests of the periodic pull run it on a finer floor and step in before
// each pull.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "kestrand/core/kestrand_manager.h"

namespace kestrand {

class KestrandManagerTestPeer {
 public:
  // A finer floor for the periodic pull.
  static void SetScheduleFloor(KestrandManager& manager,
                               std::chrono::milliseconds floor) {
    std::lock_guard lock(manager.schedule_mutex_);
    manager.schedule_floor_ = floor;
  }
  // Runs `hook` on the schedule thread before each of its pulls.
  static void SetBeforeScheduledPull(KestrandManager& manager,
                                     std::function<void()> hook) {
    std::lock_guard lock(manager.schedule_mutex_);
    manager.before_scheduled_pull_ = std::move(hook);
  }
};

}  // namespace kestrand
