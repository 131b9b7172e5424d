// Runs the default GLib main context until a condition holds, for tests and
// benchmarks that drive an App without App::Run.
#pragma once

#include <cstdint>
#include <functional>

namespace webshell::testing {

// Iterates the main context until `condition` is true; false when
// `timeout_ms` passed first. The condition is checked at least every 10 ms.
bool RunMainLoopUntil(const std::function<bool()>& condition,
                      uint64_t timeout_ms = 20000);

// Iterates the main context for `ms` milliseconds.
void RunMainLoopFor(uint64_t ms);

}  // namespace webshell::testing
