// The session's idle time for the library (its `user_idle_ms` slot), read
// from the X server's screen-saver extension, so that the library itself
// needs no X11.
#pragma once

#include <cstdint>
#include <optional>

namespace tv {

// Fills the slot; call before the runtime is prepared.
void InstallUserIdleSource();

// What the slot answers: milliseconds since the last input on the display
// DISPLAY names, or nullopt when there is no display to ask (logged once
// per failure streak). Thread-safe.
std::optional<uint64_t> ReadUserIdleMs();

}  // namespace tv
