// State of the content update task that its tests reach through
// content_updater_for_test.h; nothing else includes this header.
#pragma once

#include <chrono>
#include <mutex>

namespace tavelin::content::content_updater_internal {

// The task's quiet period and its pause after a wake-up.
struct ContentUpdateTiming {
  std::chrono::milliseconds quiet = std::chrono::hours(1);
  std::chrono::milliseconds pause = std::chrono::seconds(1);
};

// What the tasks started from now on wait; the shell keeps the defaults.
// Any thread, under `mutex`.
struct TimingSlot {
  std::mutex mutex;
  ContentUpdateTiming timing;
};
TimingSlot& Timing();

}  // namespace tavelin::content::content_updater_internal
