#include "webshell/testing/main_loop.h"

#include <glib.h>

#include "base/threading/test_time_factor.h"

namespace webshell::testing {

bool RunMainLoopUntil(const std::function<bool()>& condition,
                      uint64_t timeout_ms) {
  gint64 deadline =
      g_get_monotonic_time() +
      static_cast<gint64>(base::threading::test::ScaledForBuild(timeout_ms)) *
          1000;
  // A ticking source, so that a blocking iteration wakes up to re-check.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return TRUE; }, nullptr);
  bool met = condition();
  while (!met && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(tick);
  return met;
}

void RunMainLoopFor(uint64_t ms) {
  gint64 deadline =
      g_get_monotonic_time() +
      static_cast<gint64>(base::threading::test::ScaledForBuild(ms)) * 1000;
  RunMainLoopUntil([deadline] { return g_get_monotonic_time() >= deadline; },
                   ms + 1000);
}

}  // namespace webshell::testing
