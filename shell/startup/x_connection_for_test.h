// Tests only: a test's own X connection to the display a started shell
// shows its windows on, and what a window manager sends to close one.
// Include it after every other header: Xlib's macros (Status, Bool) break
// the declarations after them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <X11/Xlib.h>

namespace tavelin::startup::testing {

// The test's own connection to the started shell's display. A window can go
// between the listing of the top-level windows and the look at its property
// (the helper windows of the start close quickly): the look then fails and
// the window is skipped, rather than Xlib's default handler ending the test.
// Xlib has one error handler for the whole process, and the toolkit, which
// earlier cases of this process started, installed its own for its
// connection: its errors go on to it while this connection is open, and it
// is put back when the connection closes (on every way out of the case).
// Xlib's default handler in its place would end the process at the
// toolkit's next routine error, one its error traps expect, such as a GL
// drawable it frees after its window went.
class TestConnection {
 public:
  explicit TestConnection(const std::string& name)
      : display_(XOpenDisplay(name.c_str())) {
    if (!display_)
      return;
    own_ = display_;
    previous_ = XSetErrorHandler(&Handler);
  }
  ~TestConnection() {
    if (!display_)
      return;
    XCloseDisplay(display_);  // its last errors still reach Handler
    XSetErrorHandler(previous_);
    own_ = nullptr;
    previous_ = nullptr;
  }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  Display* get() const { return display_; }

 private:
  static int Handler(Display* display, XErrorEvent* event) {
    if (display != own_)
      return previous_ ? previous_(display, event) : 0;
    if (event->error_code != BadWindow)
      ADD_FAILURE() << "X error " << static_cast<int>(event->error_code);
    return 0;
  }

  static inline Display* own_ = nullptr;
  static inline XErrorHandler previous_ = nullptr;
  Display* display_;
};

// What the window manager would send when the user closes the window.
inline void RequestClose(Display* display, ::Window window) {
  XEvent event = {};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace tavelin::startup::testing
