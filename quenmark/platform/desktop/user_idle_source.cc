#include "quenmark/platform/desktop/user_idle_source.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/log/log_writer.h"
#include "desktop/x11/screen_saver_idle.h"
#include "kevda/framework/runtime/runtime_hooks.h"

namespace tv {
namespace {

struct IdleReader {
  std::mutex mutex;
  // Opened at the first read, not at start-up: the slot is asked only
  // inside the update's relaunch window, and a session may have no display
  // yet when the library starts.
  std::unique_ptr<desktop::x11::ScreenSaverIdle> reader;
  bool failure_logged = false;
};

IdleReader& Reader() {
  static IdleReader* reader = new IdleReader();
  return *reader;
}

}  // namespace

std::optional<uint64_t> ReadUserIdleMs() {
  IdleReader& state = Reader();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.reader) {
    std::string error;
    state.reader = desktop::x11::ScreenSaverIdle::Open("", &error);
    if (!state.reader) {
      if (!state.failure_logged) {
        KLOG(4) << "user idle time not readable: " << error;
      }
      state.failure_logged = true;
      return std::nullopt;
    }
  }
  std::optional<uint64_t> idle = state.reader->IdleMs();
  if (!idle) {
    if (!state.failure_logged) {
      KLOG(4) << "user idle time not readable: the display did not answer";
    }
    state.failure_logged = true;
    return std::nullopt;
  }
  state.failure_logged = false;
  return idle;
}

void InstallUserIdleSource() {
  kevda::MutableRuntimeHooks().user_idle_ms = &ReadUserIdleMs;
}

}  // namespace tv
