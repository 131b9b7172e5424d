// Tests only: a session idle time and a local hour of the test's own for the
// automatic relaunch check, to put into the runtime's `user_idle_ms` slot
// and AutoRelaunchTimingTestPeer.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace UPDATE_CORE::fake_idle {

inline std::atomic<int> g_hour{3};
inline int TestHour() {
  return g_hour;
}

// The idle source: grows by a second per read, drops to 0 at the read
// numbered `g_drop_at` (0: never), answers nothing while `g_unknown`.
inline std::atomic<int> g_reads{0};
inline std::atomic<int> g_drop_at{0};
inline std::atomic<bool> g_unknown{false};
inline std::atomic<uint64_t> g_idle{0};
inline std::optional<uint64_t> FakeIdle() {
  const int read = ++g_reads;
  if (g_unknown)
    return std::nullopt;
  if (read == g_drop_at)
    g_idle = 0;
  else
    g_idle += 1000;
  return g_idle.load();
}

// Hour 3, an idle user, nothing read yet.
inline void ResetFakeUserIdle() {
  g_hour = 3;
  g_reads = 0;
  g_drop_at = 0;
  g_unknown = false;
  g_idle = 0;
}

}  // namespace UPDATE_CORE::fake_idle
