#include "desktop/x11/xtest_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "desktop/x11/error_trap.h"

namespace desktop::x11 {

namespace xtest_keys_internal {
namespace {

Display* D(void* display) {
  return static_cast<Display*>(display);
}

Window ActiveWindow(Display* display) {
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window out = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1,
                         False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data)
    out = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
  if (data)
    XFree(data);
  return out;
}

bool ManagerSupportsActive(Display* display) {
  const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display), supported, 0,
                         4096, False, XA_ATOM, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_ATOM && format == 32 && data) {
    const auto* atoms = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count && !found; ++i)
      found = atoms[i] == active;
  }
  if (data)
    XFree(data);
  return found;
}

}  // namespace
}  // namespace xtest_keys_internal

std::unique_ptr<XTestKeys> XTestKeys::Open(const std::string& display,
                                           std::string* error) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    *error = "cannot open display";
    return nullptr;
  }
  int event = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &err, &major, &minor)) {
    XCloseDisplay(d);
    *error = "no XTEST extension";
    return nullptr;
  }
  trap_errors_of(d);
  return std::unique_ptr<XTestKeys>(new XTestKeys(d));
}

XTestKeys::~XTestKeys() {
  untrap_errors_of(xtest_keys_internal::D(display_));
  XCloseDisplay(xtest_keys_internal::D(display_));
}

int XTestKeys::SendCopy(bool insert, bool ctrl_held) {
  Display* d = xtest_keys_internal::D(display_);
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode key = XKeysymToKeycode(d, insert ? XK_Insert : XK_c);
  if (!key || (!ctrl_held && !ctrl))
    return 0;
  int sent = 0;
  if (!ctrl_held)
    sent += XTestFakeKeyEvent(d, ctrl, True, CurrentTime) ? 1 : 0;
  sent += XTestFakeKeyEvent(d, key, True, CurrentTime) ? 1 : 0;
  sent += XTestFakeKeyEvent(d, key, False, CurrentTime) ? 1 : 0;
  if (!ctrl_held)
    sent += XTestFakeKeyEvent(d, ctrl, False, CurrentTime) ? 1 : 0;
  XSync(d, False);
  return sent;
}

bool XTestKeys::ControlDown() {
  Display* d = xtest_keys_internal::D(display_);
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (KeySym sym : {XK_Control_L, XK_Control_R}) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code && (keys[code / 8] & (1 << (code % 8))))
      return true;
  }
  return false;
}

bool XTestKeys::Activate(uint64_t window, int timeout_ms) {
  Display* d = xtest_keys_internal::D(display_);
  const Window target = static_cast<Window>(window);
  if (!xtest_keys_internal::ManagerSupportsActive(d)) {
    XSetInputFocus(d, target, RevertToParent, CurrentTime);
    XSync(d, False);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    return focus == target;
  }
  XEvent ev = {};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = target;
  ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // from a pager: the manager does not refuse it
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (xtest_keys_internal::ActiveWindow(d) == target)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace desktop::x11
