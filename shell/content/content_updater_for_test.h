// Tests only: shortens the content update task's waits. Not part of the
// shell; only tests include it.
#pragma once

#include <mutex>

#include "content/content_updater_internal.h"

namespace tavelin::content {

using content_updater_internal::ContentUpdateTiming;

// The timing of the tasks started from now on ({} restores the shell's).
inline void set_content_update_timing_for_test(ContentUpdateTiming timing) {
  content_updater_internal::TimingSlot& slot =
      content_updater_internal::Timing();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.timing = timing;
}

}  // namespace tavelin::content
