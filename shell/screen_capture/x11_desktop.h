// The X11 side of the screen capture, kept apart so that Xlib's macros
// never meet the rest of the shell.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/window_records.h"

namespace tavelin::screen_capture {

// Reads the pointer through an X connection of its own (never the
// toolkit's), so that any thread may use it; one thread at a time.
class PointerReader {
 public:
  PointerReader();
  ~PointerReader();
  PointerReader(const PointerReader&) = delete;
  PointerReader& operator=(const PointerReader&) = delete;

  // false without a display or when the pointer is on another screen.
  bool Read(int* x, int* y);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

// A monitor as the X server's RandR extension lists it, in device pixels.
struct ScreenMonitor {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// The active monitors of the toolkit's display, virtual ones included.
// Main thread. None, with `error` set, on another backend or without RandR.
std::optional<std::vector<ScreenMonitor>> list_screen_monitors(
    std::string* error);

// The viewable top-level windows of the toolkit's display, bottom to top.
// Main thread. None, with `error` set, on another backend or when the
// server refuses.
std::optional<std::vector<records::CaptureWindowInfo>> list_top_level_windows(
    std::string* error);

}  // namespace tavelin::screen_capture
