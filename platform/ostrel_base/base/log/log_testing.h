// Hooks for tests of the logger. Not for product code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::log::internal {

// Replaces the wall clock that stamps lines and picks the hourly file
// (milliseconds since 1970-01-01 UTC). Null restores the real clock.
void SetClockForTesting(int64_t (*now_msec)());

// With no logger running: forgets the lines printed since the last one
// stopped, which would otherwise go to the next logger's files. A test that
// starts a logger of its own and counts lines calls it first, so that an
// earlier case's lines are not counted as its own.
void DropWaitingLinesForTesting();

// Called on the writer thread in the middle of every recovery of the crash
// cache: after the ring a dead run left was taken over and the start
// returned, before its lines are written. Null removes it.
void SetRecoveryHookForTesting(void (*hook)());

// True once a stop asked the running writer to end (and it has not yet).
bool StopRequestedForTesting();

// Appends `text` to `out` with each whole mention of the folder `home`
// written as "~" (what the writer does to every line).
void AppendMaskingHome(std::string_view text,
                       std::string_view home,
                       std::string* out);

}  // namespace base::log::internal
