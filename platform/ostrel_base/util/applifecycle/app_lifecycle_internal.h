// The reports of app_lifecycle.h with the time of the report given: the
// boot-time clock's milliseconds (CLOCK_BOOTTIME, which runs while the
// system sleeps), from which a resume after a suspension tells how long the
// application was frozen. The public reports read the clock and call these.
#pragma once

#include <cstdint>

namespace util::applifecycle::internal {

void ReportAppResumeAt(uint64_t boot_ms);
void ReportAppSuspendAt(uint64_t boot_ms);
void ReportAppWakeAt(uint64_t boot_ms);

}  // namespace util::applifecycle::internal
