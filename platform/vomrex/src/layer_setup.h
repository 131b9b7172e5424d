// Where the engine hands the library's own log and settings what the caller
// named: the start's "log-path" (and "logger.log-path" whenever the caller
// sets it), and the join's settings file "tolvik-config".
//
// Threads: the caller's, as the start and the join that call them.
#pragma once

#include <string>

#include "variant.h"

namespace vomrex::internal {

// Moves the log to the start's "log-path" when it names one, and from then
// on follows the caller's writes of "logger.log-path".
void StartLayerLog(const vomrex_variant* start);

// Logs the join (its channel and the keys given, never a value) and, when
// it names a settings file, reads it and puts what it says in force: the
// log level, the control leg's clocks (from its next connection on), the
// jitter buffers started from then on and the test-pattern cameras.
void PrepareJoin(const std::string& channel, const vomrex_variant* parameters);

}  // namespace vomrex::internal
