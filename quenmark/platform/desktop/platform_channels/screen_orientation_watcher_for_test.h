// Tests of the orientation channel give the watcher what it reads instead
// of the display.
#pragma once

#include <mutex>
#include <utility>

#include "quenmark/platform/desktop/platform_channels/screen_orientation_watcher.h"

namespace tv {

class ScreenOrientationWatcherTestPeer {
 public:
  // Null restores the display.
  static void SetStateReader(ScreenOrientationWatcher& watcher,
                             ScreenOrientationWatcher::StateReader reader) {
    std::lock_guard<std::mutex> lock(watcher.mutex_);
    watcher.reader_ = reader ? std::move(reader)
                             : &ScreenOrientationWatcher::ReadOrientationState;
  }
};

}  // namespace tv
