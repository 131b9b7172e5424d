#include "desktop/x11/ewmh_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

#include "desktop/x11/error_trap.h"

namespace desktop::x11 {

namespace {

constexpr uint32_t kMaxIconSide = 1024;
// The most 32-bit items read of one property (a 1024 × 1024 icon and more).
constexpr long kMaxItems = 4 * 1024 * 1024;

Display* D(void* display) {
  return static_cast<Display*>(display);
}

struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~Property() {
    if (data)
      XFree(data);
  }
};

bool Get(Display* d,
         Window w,
         const char* name,
         Atom type,
         Property* out,
         long max_items = kMaxItems) {
  const Atom atom = XInternAtom(d, name, False);
  unsigned long after = 0;
  if (XGetWindowProperty(d, w, atom, 0, max_items, False, type, &out->type,
                         &out->format, &out->count, &after,
                         &out->data) != Success)
    return false;
  return out->data && (type == AnyPropertyType || out->type == type);
}

std::optional<unsigned long> Cardinal(Display* d,
                                      Window w,
                                      const char* name,
                                      Atom type) {
  Property p;
  if (!Get(d, w, name, type, &p, 1) || p.format != 32 || p.count < 1)
    return std::nullopt;
  return reinterpret_cast<unsigned long*>(p.data)[0];
}

std::string Text(Display* d, Window w) {
  {
    Property p;
    if (Get(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False), &p) &&
        p.format == 8 && p.count > 0)
      return std::string(reinterpret_cast<char*>(p.data), p.count);
  }
  Property p;
  if (Get(d, w, "WM_NAME", AnyPropertyType, &p) && p.format == 8 && p.count > 0)
    return std::string(reinterpret_cast<char*>(p.data), p.count);
  return {};
}

}  // namespace

std::optional<ArgbIcon> pick_net_wm_icon(const unsigned long* data,
                                         size_t count,
                                         uint32_t want) {
  std::optional<ArgbIcon> best;
  size_t at = 0;
  while (count - at >= 2) {
    const unsigned long width = data[at];
    const unsigned long height = data[at + 1];
    if (width == 0 || height == 0 || width > kMaxIconSide ||
        height > kMaxIconSide)
      break;
    const size_t pixels = static_cast<size_t>(width) * height;
    if (count - at - 2 < pixels)
      break;
    const auto w = static_cast<uint32_t>(width);
    const bool better =
        !best ||
        (best->width < want ? w > best->width : (w >= want && w < best->width));
    if (better) {
      ArgbIcon icon;
      icon.width = w;
      icon.height = static_cast<uint32_t>(height);
      icon.pixels.reserve(pixels);
      for (size_t i = 0; i < pixels; ++i)
        icon.pixels.push_back(static_cast<uint32_t>(data[at + 2 + i]));
      best = std::move(icon);
    }
    at += 2 + pixels;
  }
  return best;
}

std::unique_ptr<EwmhWindows> EwmhWindows::Open(const std::string& display,
                                               std::string* error) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    *error = "cannot open display";
    return nullptr;
  }
  trap_errors_of(d);
  return std::unique_ptr<EwmhWindows>(new EwmhWindows(d));
}

EwmhWindows::~EwmhWindows() {
  untrap_errors_of(D(display_));
  XCloseDisplay(D(display_));
}

bool EwmhWindows::ManagerSupports(const char* name) {
  Display* d = D(display_);
  Property p;
  if (!Get(d, DefaultRootWindow(d), "_NET_SUPPORTED", XA_ATOM, &p) ||
      p.format != 32)
    return false;
  const Atom atom = XInternAtom(d, name, False);
  const auto* atoms = reinterpret_cast<unsigned long*>(p.data);
  for (unsigned long i = 0; i < p.count; ++i)
    if (atoms[i] == atom)
      return true;
  return false;
}

uint64_t EwmhWindows::ForegroundWindow() {
  Display* d = D(display_);
  if (ManagerSupports("_NET_ACTIVE_WINDOW"))
    return Cardinal(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW)
        .value_or(0);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot)
    return 0;
  // Up to the child of the root: the top-level window.
  const Window root = DefaultRootWindow(d);
  Window current = focus;
  for (int depth = 0; depth < 64; ++depth) {
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, current, &r, &parent, &children, &n))
      return 0;
    if (children)
      XFree(children);
    if (parent == root || parent == 0)
      return current;
    current = parent;
  }
  return 0;
}

uint32_t EwmhWindows::WindowPid(uint64_t window) {
  const auto pid = Cardinal(D(display_), static_cast<Window>(window),
                            "_NET_WM_PID", XA_CARDINAL);
  return pid && *pid <= UINT32_MAX ? static_cast<uint32_t>(*pid) : 0;
}

std::string EwmhWindows::WindowTitle(uint64_t window) {
  Display* d = D(display_);
  std::string title = Text(d, static_cast<Window>(window));
  if (!title.empty())
    return title;
  Window parent = 0;
  if (XGetTransientForHint(d, static_cast<Window>(window), &parent) && parent &&
      parent != static_cast<Window>(window))
    return Text(d, parent);
  return {};
}

std::optional<WindowRect> EwmhWindows::ClientRect(uint64_t window) {
  Display* d = D(display_);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, static_cast<Window>(window), &attributes))
    return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, static_cast<Window>(window),
                             DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return std::nullopt;
  return WindowRect{x, y, attributes.width, attributes.height};
}

std::optional<WindowRect> EwmhWindows::FrameRect(uint64_t window) {
  std::optional<WindowRect> rect = ClientRect(window);
  if (!rect)
    return rect;
  Property p;
  if (Get(D(display_), static_cast<Window>(window), "_NET_FRAME_EXTENTS",
          XA_CARDINAL, &p, 4) &&
      p.format == 32 && p.count == 4) {
    const auto* e = reinterpret_cast<unsigned long*>(p.data);
    // left, right, top, bottom; a manager's bytes, so each is bounded.
    auto side = [](unsigned long v) {
      return static_cast<int64_t>(v > 65535 ? 0 : v);
    };
    rect->x -= side(e[0]);
    rect->y -= side(e[2]);
    rect->width += side(e[0]) + side(e[1]);
    rect->height += side(e[2]) + side(e[3]);
  }
  return rect;
}

std::vector<WindowRect> EwmhWindows::Monitors() {
  Display* d = D(display_);
  std::vector<WindowRect> out;
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  for (int i = 0; monitors && i < n; ++i)
    out.push_back(WindowRect{monitors[i].x, monitors[i].y, monitors[i].width,
                             monitors[i].height});
  if (monitors)
    XRRFreeMonitors(monitors);
  if (out.empty())
    out.push_back(WindowRect{0, 0, DisplayWidth(d, DefaultScreen(d)),
                             DisplayHeight(d, DefaultScreen(d))});
  return out;
}

bool EwmhWindows::IsFullScreen(uint64_t window) {
  Display* d = D(display_);
  {
    Property p;
    if (Get(d, static_cast<Window>(window), "_NET_WM_STATE", XA_ATOM, &p) &&
        p.format == 32) {
      const Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
      const auto* atoms = reinterpret_cast<unsigned long*>(p.data);
      for (unsigned long i = 0; i < p.count; ++i)
        if (atoms[i] == full)
          return true;
    }
  }
  const std::optional<WindowRect> rect = ClientRect(window);
  if (!rect)
    return false;
  for (const WindowRect& monitor : Monitors())
    if (monitor == *rect)
      return true;
  return false;
}

std::optional<ArgbIcon> EwmhWindows::Icon(uint64_t window, uint32_t want) {
  Property p;
  if (!Get(D(display_), static_cast<Window>(window), "_NET_WM_ICON",
           XA_CARDINAL, &p) ||
      p.format != 32)
    return std::nullopt;
  return pick_net_wm_icon(reinterpret_cast<unsigned long*>(p.data), p.count,
                          want);
}

std::string EwmhWindows::WindowClass(uint64_t window) {
  XClassHint hint = {};
  if (!XGetClassHint(D(display_), static_cast<Window>(window), &hint))
    return {};
  std::string out = hint.res_class ? hint.res_class : "";
  if (hint.res_name)
    XFree(hint.res_name);
  if (hint.res_class)
    XFree(hint.res_class);
  return out;
}

}  // namespace desktop::x11
