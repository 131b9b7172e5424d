// Runs the default GLib main context until a condition holds, for tests and
// benchmarks that drive an App without App::Run.
#pragma once

#include <cstdint>
#include <functional>

namespace webshell::testing {

// Iterates the main context until `condition` is true; false when
// `timeout_ms` passed first. The condition is checked at least every 10 ms.
// Both times here are stretched by the build's test time factor
// (base/threading/test_time_factor.h): a slower build gets as much longer.
bool RunMainLoopUntil(const std::function<bool()>& condition,
                      uint64_t timeout_ms = 20000);

// Iterates the main context for `ms` milliseconds (stretched likewise: what
// a test lets happen, or not, in that moment takes longer in a slow build).
void RunMainLoopFor(uint64_t ms);

}  // namespace webshell::testing
