// Tests only: what the window harness reads of the X server the test's
// DISPLAY names, in this process: a PNG of a window (or of the whole
// screen), the windows a process shows, a window's place and size, and the
// pointer's. Each was a helper program before (an image tool, xdotool),
// forked from the test's large sanitizer process: a shot started an image
// tool that read its configuration and encoded at its slow default level,
// and a click, which looks up the windows and the pointer several times,
// started half a dozen programs. What goes in to the window (keys, clicks,
// moves) still goes through xdotool, as a person's devices send it. Kept
// apart so that Xlib's macros never meet the tests' names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace chat_window {

// Writes the part of `window` (0: the root window) that lies on the
// screen to `path` as a PNG. False, with `error` set, when there is no
// display, the window is not mapped (or went away), or the file cannot be
// written. Only the window's own pixels, as `import -window` takes them:
// what another window (a popup) covers of it is not defined; a shot that
// shows a popup over the window is one of the root window.
bool SaveWindowPng(unsigned long window,
                   const std::string& path,
                   std::string* error,
                   double* mean_grey = nullptr);

// The mean grey level of the part of `window` (0: the root window) on the
// screen, from 0 (black) to 1 (white): each pixel's luma (Rec. 709
// weights), as an image tool's grey colour space gives it; none when it
// cannot be read. With `mean_grey`, SaveWindowPng gives that of the
// picture it wrote, so that a test judges the very shot it keeps.
std::optional<double> MeanGrey(unsigned long window);

// Every window, at any depth, that `pid` put its _NET_WM_PID on and that
// is shown, in the X server's order (as `xdotool search --onlyvisible
// --pid` lists them); empty without a display.
std::vector<unsigned long> ShownWindowsOf(pid_t pid);

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
};
// Where `window` is on the screen and its size (as `xdotool
// getwindowgeometry` gives them); none when it is gone.
std::optional<XRect> WindowGeometry(unsigned long window);
// The pointer's place on the screen; none without a display.
std::optional<XRect> PointerPlace();

}  // namespace chat_window
