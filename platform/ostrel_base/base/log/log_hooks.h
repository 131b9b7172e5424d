// What the logger's own tests change of the running logger. Only their
// peer (base/log/log_testing.h, which the tests include) reaches it: the
// class holds the switches, the code that turns them lives in the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::log::internal {

class LoggerHooks {
 private:
  friend class LoggerTestPeer;
  // The wall clock that stamps lines and picks the hourly file
  // (milliseconds since 1970-01-01 UTC); null restores the real clock.
  static void SetClock(int64_t (*now_msec)());
  // With no logger running: forgets the lines printed since the last one
  // stopped.
  static void DropWaitingLines();
  // Called on the writer thread in the middle of every recovery of the
  // crash cache; null removes it.
  static void SetRecoveryHook(void (*hook)());
  // True once a stop asked the running writer to end (and it has not yet).
  static bool StopRequested();
};

// Appends `text` to `out` with each whole mention of the folder `home`
// written as "~" (what the writer does to every line).
void AppendMaskingHome(std::string_view text,
                       std::string_view home,
                       std::string* out);

}  // namespace base::log::internal
