// Other clients' windows as the window manager describes them (EWMH
// properties), read over a connection of its own. Every property is another
// client's bytes: reads are bounded and checked for type and format, and a
// property that does not fit reads as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop::x11 {

struct WindowRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

// An icon of _NET_WM_ICON: ARGB pixels, rows top to bottom.
struct ArgbIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

// Picks the icon closest to `want` pixels wide (the smallest one at least
// that wide, else the largest) from a _NET_WM_ICON value: a list of
// (width, height, width × height pixels). A list that ends early or names a
// size beyond 1024 ends the reading; what was whole before stays usable.
std::optional<ArgbIcon> pick_net_wm_icon(const unsigned long* data,
                                         size_t count,
                                         uint32_t want);

class EwmhWindows {
 public:
  static std::unique_ptr<EwmhWindows> Open(const std::string& display,
                                           std::string* error);
  ~EwmhWindows();
  EwmhWindows(const EwmhWindows&) = delete;
  EwmhWindows& operator=(const EwmhWindows&) = delete;

  // Whether the window manager lists the atom in _NET_SUPPORTED.
  bool ManagerSupports(const char* atom);
  // _NET_ACTIVE_WINDOW when supported, else the top-level window of the
  // input focus; 0 for none.
  uint64_t ForegroundWindow();
  // _NET_WM_PID, 0 when absent.
  uint32_t WindowPid(uint64_t window);
  // _NET_WM_NAME, else WM_NAME, else the WM_TRANSIENT_FOR parent's title.
  std::string WindowTitle(uint64_t window);
  // The client area on the screen.
  std::optional<WindowRect> ClientRect(uint64_t window);
  // The client area grown by _NET_FRAME_EXTENTS (the client area without).
  std::optional<WindowRect> FrameRect(uint64_t window);
  // _NET_WM_STATE_FULLSCREEN, or a client area that covers a monitor.
  bool IsFullScreen(uint64_t window);
  std::vector<WindowRect> Monitors();
  std::optional<ArgbIcon> Icon(uint64_t window, uint32_t want);
  // WM_CLASS's class part ("" when absent), to find a desktop entry.
  std::string WindowClass(uint64_t window);

 private:
  explicit EwmhWindows(void* display) : display_(display) {}
  void* display_;
};

}  // namespace desktop::x11
