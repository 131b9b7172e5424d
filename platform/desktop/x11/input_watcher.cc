#include "desktop/x11/input_watcher.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/x11/error_trap.h"

namespace desktop::x11 {

struct InputWatcher::State {
  Display* events = nullptr;  // the thread's connection
  std::mutex query_mutex;
  Display* queries = nullptr;  // pointer queries from other threads
  int xi_opcode = 0;
  int wake[2] = {-1, -1};
  Sink sink;
  std::set<int> xtest_devices;
  std::set<int> other_devices;
  std::thread thread;

  ~State() {
    for (Display* d : {events, queries}) {
      if (!d)
        continue;
      untrap_errors_of(d);
      XCloseDisplay(d);
    }
    for (int fd : wake)
      if (fd >= 0)
        ::close(fd);
  }

  // Whether a slave device is one of the server's XTEST devices, which
  // carry every event a client synthesizes.
  bool IsXTest(int device) {
    if (xtest_devices.count(device))
      return true;
    if (other_devices.count(device))
      return false;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(events, device, &count);
    const bool xtest = info && count > 0 && info[0].name &&
                       std::strstr(info[0].name, "XTEST") != nullptr;
    if (info)
      XIFreeDeviceInfo(info);
    (xtest ? xtest_devices : other_devices).insert(device);
    return xtest;
  }

  void Handle(XIRawEvent* raw) {
    InputEvent event;
    event.from_xtest = IsXTest(raw->sourceid);
    event.time = static_cast<uint32_t>(raw->time);
    switch (raw->evtype) {
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        event.type = raw->evtype == XI_RawButtonPress
                         ? InputEvent::Type::kButtonPress
                         : InputEvent::Type::kButtonRelease;
        event.detail = static_cast<uint32_t>(raw->detail);
        break;
      case XI_RawMotion:
        event.type = InputEvent::Type::kMotion;
        break;
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        event.type = raw->evtype == XI_RawKeyPress
                         ? InputEvent::Type::kKeyPress
                         : InputEvent::Type::kKeyRelease;
        event.detail = static_cast<uint32_t>(XkbKeycodeToKeysym(
            events, static_cast<KeyCode>(raw->detail), 0, 0));
        break;
      default:
        return;
    }
    sink(event);
  }

  void Run() {
    pollfd fds[2] = {{ConnectionNumber(events), POLLIN, 0},
                     {wake[0], POLLIN, 0}};
    for (;;) {
      while (XPending(events) > 0) {
        XEvent ev;
        XNextEvent(events, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode ||
            !XGetEventData(events, cookie))
          continue;
        if (cookie->evtype == XI_HierarchyChanged) {
          // Devices came or went; their ids may be reused.
          xtest_devices.clear();
          other_devices.clear();
        } else {
          Handle(static_cast<XIRawEvent*>(cookie->data));
        }
        XFreeEventData(events, cookie);
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        return;
      if (fds[1].revents)
        return;
      if (fds[0].revents & (POLLERR | POLLHUP))
        return;
    }
  }
};

std::unique_ptr<InputWatcher> InputWatcher::Start(const std::string& display,
                                                  Sink sink,
                                                  std::string* error) {
  auto state = std::make_unique<State>();
  const char* name = display.empty() ? nullptr : display.c_str();
  state->events = XOpenDisplay(name);
  state->queries = XOpenDisplay(name);
  if (!state->events || !state->queries) {
    *error = "cannot open display";
    return nullptr;
  }
  trap_errors_of(state->events);
  trap_errors_of(state->queries);
  int event = 0, err = 0;
  if (!XQueryExtension(state->events, "XInputExtension", &state->xi_opcode,
                       &event, &err)) {
    *error = "no XInput extension";
    return nullptr;
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(state->events, &major, &minor) != Success) {
    *error = "XInput 2.2 missing";
    return nullptr;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  // Hierarchy changes are reported only to a mask for all devices.
  unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy, XI_HierarchyChanged);
  XIEventMask masks[2] = {mask, {XIAllDevices, sizeof(hierarchy), hierarchy}};
  XISelectEvents(state->events, DefaultRootWindow(state->events), masks, 2);
  XSync(state->events, False);
  if (::pipe2(state->wake, O_CLOEXEC) != 0) {
    *error = "pipe";
    return nullptr;
  }
  state->sink = std::move(sink);
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<InputWatcher>(new InputWatcher(std::move(state)));
}

InputWatcher::InputWatcher(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

InputWatcher::~InputWatcher() {
  const char byte = 1;
  if (::write(state_->wake[1], &byte, 1) < 0) {
    // The thread then ends with the connection below.
  }
  if (state_->thread.joinable())
    state_->thread.join();
}

bool InputWatcher::QueryPointer(int32_t* x, int32_t* y) {
  std::lock_guard<std::mutex> lock(state_->query_mutex);
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(state_->queries, DefaultRootWindow(state_->queries), &root,
                     &child, &rx, &ry, &wx, &wy, &mask))
    return false;
  *x = rx;
  *y = ry;
  return true;
}

}  // namespace desktop::x11
