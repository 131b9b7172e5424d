// Hooks for tests of the logger. Not for product code.
#pragma once

#include <cstdint>

namespace base::log::internal {

// Replaces the wall clock that stamps lines and picks the hourly file
// (milliseconds since 1970-01-01 UTC). Null restores the real clock.
void SetClockForTesting(int64_t (*now_msec)());

}  // namespace base::log::internal
