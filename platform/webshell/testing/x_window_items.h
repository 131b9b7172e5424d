// Tests and benchmarks only: a window's property of 32-bit items (windows,
// atoms) as an X client reads it, e.g. the window manager's
// "_NET_ACTIVE_WINDOW" or "_NET_SUPPORTED" on the root window.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace webshell::testing {

// Empty when the window has no such property, or it is of another format.
inline std::vector<unsigned long> XWindowItems(Display* display,
                                               Window window,
                                               const char* property) {
  std::vector<unsigned long> out;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, property, False),
                         0, 4096, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data)
    XFree(data);
  return out;
}

}  // namespace webshell::testing
