// Hooks for tests of the logger, on the logger's switches
// (base/log/log_hooks.h). Tests include it; product code never does.
#pragma once

#include <cstdint>

#include "base/log/log_hooks.h"

namespace base::log::internal {

class LoggerTestPeer {
 public:
  static void SetClock(int64_t (*now_msec)()) {
    LoggerHooks::SetClock(now_msec);
  }
  static void DropWaitingLines() { LoggerHooks::DropWaitingLines(); }
  static void SetRecoveryHook(void (*hook)()) {
    LoggerHooks::SetRecoveryHook(hook);
  }
  static bool StopRequested() { return LoggerHooks::StopRequested(); }
};

// Replaces the wall clock that stamps lines and picks the hourly file
// (milliseconds since 1970-01-01 UTC). Null restores the real clock.
inline void SetClockForTesting(int64_t (*now_msec)()) {
  LoggerTestPeer::SetClock(now_msec);
}

// With no logger running: forgets the lines printed since the last one
// stopped, which would otherwise go to the next logger's files. A test that
// starts a logger of its own and counts lines calls it first, so that an
// earlier case's lines are not counted as its own.
inline void DropWaitingLinesForTesting() {
  LoggerTestPeer::DropWaitingLines();
}

// Called on the writer thread in the middle of every recovery of the crash
// cache: after the ring a dead run left was taken over and the start
// returned, before its lines are written. Null removes it.
inline void SetRecoveryHookForTesting(void (*hook)()) {
  LoggerTestPeer::SetRecoveryHook(hook);
}

// True once a stop asked the running writer to end (and it has not yet).
inline bool StopRequestedForTesting() {
  return LoggerTestPeer::StopRequested();
}

}  // namespace base::log::internal
