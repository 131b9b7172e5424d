#include "desktop/x11/screen_saver_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "desktop/x11/error_trap.h"

namespace desktop::x11 {

namespace screen_saver_idle_internal {
namespace {

Display* D(void* display) {
  return static_cast<Display*>(display);
}

}  // namespace
}  // namespace screen_saver_idle_internal

std::unique_ptr<ScreenSaverIdle> ScreenSaverIdle::Open(
    const std::string& display,
    std::string* error) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    *error = "cannot open display";
    return nullptr;
  }
  int event = 0, err = 0;
  if (!XScreenSaverQueryExtension(d, &event, &err)) {
    XCloseDisplay(d);
    *error = "no screen-saver extension";
    return nullptr;
  }
  trap_errors_of(d);
  return std::unique_ptr<ScreenSaverIdle>(new ScreenSaverIdle(d));
}

ScreenSaverIdle::~ScreenSaverIdle() {
  untrap_errors_of(screen_saver_idle_internal::D(display_));
  XCloseDisplay(screen_saver_idle_internal::D(display_));
}

std::optional<uint64_t> ScreenSaverIdle::IdleMs() {
  Display* d = screen_saver_idle_internal::D(display_);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info)
    return std::nullopt;
  std::optional<uint64_t> idle;
  if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info))
    idle = info->idle;
  XFree(info);
  return idle;
}

}  // namespace desktop::x11
