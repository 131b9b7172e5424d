/*
 * Answers questions about the X screen for a capture: where the pointer is, which monitors there
 * are and which windows are showing. Pointer reads go over a connection that PointerReader opens
 * and closes itself, while the two listing functions borrow GDK's connection and leave it open.
 * Both listings follow one path: check the backend, ask the server, copy the reply into records
 * the caller owns, then free Xlib's memory. A failed step gives nullopt and writes a text through
 * `error`, which must point to a string.
 */
#include "screen_capture/x11_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace tavelin::screen_capture {

namespace {

std::string WindowTitle(Display* display, ::Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) && name)
    title = name;
  // Xlib allocated the string, so it is copied into title before XFree releases it. A window
  // without a name gives an empty title.
  if (name)
    XFree(name);
  return title;
}

std::string WindowClass(Display* display, ::Window window) {
  XClassHint hint{};
  std::string app_name;
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class)
      app_name = hint.res_class;
    // Xlib allocates the two strings separately, so each needs its own XFree, res_name included
    // although it is not used.
    if (hint.res_name)
      XFree(hint.res_name);
    if (hint.res_class)
      XFree(hint.res_class);
  }
  return app_name;
}

}  // namespace

struct PointerReader::Connection {
  Display* display = nullptr;
};

// A failed open leaves display null. Read and the destructor both test for that, so the object can
// be built without a display.
PointerReader::PointerReader() : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
}

PointerReader::~PointerReader() {
  if (connection_->display)
    XCloseDisplay(connection_->display);
}

bool PointerReader::Read(int* x, int* y) {
  Display* display = connection_->display;
  if (!display)
    return false;
  ::Window root_return = 0;
  ::Window child_return = 0;
  // XQueryPointer writes through all its out pointers, so the values not wanted here still need a
  // place to go.
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  return XQueryPointer(display, DefaultRootWindow(display), &root_return,
                       &child_return, x, y, &win_x, &win_y, &mask) == True;
}

std::optional<std::vector<ScreenMonitor>> list_screen_monitors(
    std::string* error) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) {
    *error = "not an X11 display";
    return std::nullopt;
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) {
    *error = "no RandR";
    return std::nullopt;
  }
  int count = 0;
  XRRMonitorInfo* found =
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (!found) {
    *error = "the monitors cannot be read";
    return std::nullopt;
  }
  std::vector<ScreenMonitor> monitors;
  for (int i = 0; i < count; ++i) {
    ScreenMonitor monitor;
    // RandR names a monitor by an atom, which has to be turned into text with a further request;
    // the name stays empty if that gives nothing.
    if (char* name = XGetAtomName(display, found[i].name)) {
      monitor.name = name;
      XFree(name);
    }
    monitor.x = found[i].x;
    monitor.y = found[i].y;
    monitor.width = found[i].width;
    monitor.height = found[i].height;
    monitor.primary = found[i].primary;
    monitors.push_back(std::move(monitor));
  }
  XRRFreeMonitors(found);
  return monitors;
}

std::optional<std::vector<records::CaptureWindowInfo>> list_top_level_windows(
    std::string* error) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) {
    *error = "not an X11 display";
    return std::nullopt;
  }
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  ::Window root_return = 0;
  ::Window parent_return = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return,
                  &parent_return, &children, &count)) {
    *error = "the window tree cannot be read";
    return std::nullopt;
  }
  std::vector<records::CaptureWindowInfo> windows;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // Skips windows that are unmapped, that have an unmapped ancestor, or that are input-only and
    // so have no pixels.
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable || attributes.c_class == InputOnly) {
      continue;
    }
    records::CaptureWindowInfo info;
    info.id = static_cast<uint32_t>(children[i]);
    info.title = WindowTitle(display, children[i]);
    info.app_name = WindowClass(display, children[i]);
    // The position is relative to the parent, which is the root window here, so it is already a
    // root coordinate.
    info.x = attributes.x;
    info.y = attributes.y;
    // XQueryTree lists children from the bottom up, so the index is the stacking order. Skipped
    // windows leave gaps: if the second of three is unmapped, the others get 0 and 2.
    info.z = static_cast<int32_t>(i);
    info.width = static_cast<uint32_t>(attributes.width);
    info.height = static_cast<uint32_t>(attributes.height);
    windows.push_back(std::move(info));
  }
  if (children)
    XFree(children);
  return windows;
}

}  // namespace tavelin::screen_capture
