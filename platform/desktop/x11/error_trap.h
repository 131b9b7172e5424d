// Private to this folder's sources. Other clients' windows may vanish between
// two requests, so errors on the connections of this layer are dropped; the
// errors of every other connection of the process (the toolkit's) still go
// to the handler that was installed before.
#pragma once

#include <X11/Xlib.h>

namespace desktop::x11 {

// Marks `display` as one of ours, or no longer (before it is closed).
void trap_errors_of(Display* display);
void untrap_errors_of(Display* display);

}  // namespace desktop::x11
