#include "desktop/x11/selection_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "desktop/x11/error_trap.h"

namespace desktop::x11 {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct SelectionClient::State {
  Display* d = nullptr;
  Window window = 0;
  Atom clipboard = 0;
  Atom incr = 0;
  Atom property = 0;
  Atom stamp = 0;
  int fixes_event = 0;
  uint64_t changes = 0;

  ~State() {
    if (!d)
      return;
    if (window)
      XDestroyWindow(d, window);
    untrap_errors_of(d);
    XCloseDisplay(d);
  }

  void Count(const XEvent& ev) {
    if (ev.type == fixes_event + XFixesSelectionNotify)
      ++changes;
  }

  // Events until one satisfies `want` or the deadline passes.
  bool WaitFor(const std::function<bool(const XEvent&)>& want,
               Clock::time_point deadline) {
    for (;;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        Count(ev);
        if (want(ev))
          return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - Clock::now())
                            .count();
      if (left <= 0)
        return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // The server's time now: the time of the PropertyNotify that an empty
  // append to a property of our window makes. Nothing when it does not come
  // by the deadline.
  std::optional<Time> ServerTime(Clock::time_point deadline) {
    XChangeProperty(d, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    Time time = CurrentTime;
    if (!WaitFor(
            [&](const XEvent& ev) {
              if (ev.type != PropertyNotify || ev.xproperty.window != window ||
                  ev.xproperty.atom != stamp)
                return false;
              time = ev.xproperty.time;
              return true;
            },
            deadline))
      return std::nullopt;
    return time;
  }

  // Appends the property's items; false when it cannot be read. `total`
  // grows by its size in bytes as the protocol counts them.
  bool Take(size_t cap,
            std::string* bytes,
            Atom* type,
            int* format,
            size_t* total) {
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // At most cap + 1 bytes are asked for, so an owner cannot make us hold
    // more than that.
    const long longs = static_cast<long>(cap / 4 + 1);
    if (XGetWindowProperty(d, window, property, 0, longs, True, AnyPropertyType,
                           type, format, &count, &after, &data) != Success)
      return false;
    const size_t unit = *format == 32 ? 4 : (*format == 16 ? 2 : 1);
    *total += count * unit + after;
    if (data && *total <= cap) {
      if (*format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i) {
          const auto v = static_cast<uint32_t>(items[i]);
          bytes->append(reinterpret_cast<const char*>(&v), 4);
        }
      } else if (*format == 16) {
        const auto* items = reinterpret_cast<const unsigned short*>(data);
        for (unsigned long i = 0; i < count; ++i) {
          const auto v = static_cast<uint16_t>(items[i]);
          bytes->append(reinterpret_cast<const char*>(&v), 2);
        }
      } else {
        bytes->append(reinterpret_cast<const char*>(data), count);
      }
    }
    if (data)
      XFree(data);
    if (after > 0)
      XDeleteProperty(d, window, property);
    return true;
  }
};

std::unique_ptr<SelectionClient> SelectionClient::Open(
    const std::string& display,
    std::string* error) {
  auto state = std::make_unique<State>();
  state->d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!state->d) {
    *error = "cannot open display";
    return nullptr;
  }
  trap_errors_of(state->d);
  int error_base = 0;
  if (!XFixesQueryExtension(state->d, &state->fixes_event, &error_base)) {
    *error = "no XFIXES extension";
    return nullptr;
  }
  Display* d = state->d;
  state->window =
      XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, state->window, PropertyChangeMask);
  state->clipboard = XInternAtom(d, "CLIPBOARD", False);
  state->incr = XInternAtom(d, "INCR", False);
  state->property = XInternAtom(d, "TAVELIN_SELECTION", False);
  state->stamp = XInternAtom(d, "TAVELIN_SELECTION_TIME", False);
  XFixesSelectSelectionInput(d, state->window, state->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  return std::unique_ptr<SelectionClient>(
      new SelectionClient(std::move(state)));
}

SelectionClient::SelectionClient(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
SelectionClient::~SelectionClient() = default;

bool SelectionClient::HasOwner() {
  return XGetSelectionOwner(state_->d, state_->clipboard) != None;
}

SelectionClient::ReadStatus SelectionClient::Read(const std::string& target,
                                                  size_t cap,
                                                  int timeout_ms,
                                                  std::string* bytes,
                                                  int* format) {
  State& s = *state_;
  bytes->clear();
  *format = 8;
  const Atom atom = XInternAtom(s.d, target.c_str(), False);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The owner answers a request it was late for after we gave up on it, with
  // an event like the answer to the next one. Each request carries a time of
  // its own, which the owner sends back, so that a late answer is known and
  // dropped rather than taken for the next request's; taken, it would leave
  // every later request one answer behind and reading a property not yet
  // written. (An owner that sends CurrentTime back cannot be told apart.)
  const std::optional<Time> time = s.ServerTime(deadline);
  if (!time)
    return ReadStatus::kNoAnswer;
  XDeleteProperty(s.d, s.window, s.property);
  XConvertSelection(s.d, s.clipboard, atom, s.property, s.window, *time);
  XFlush(s.d);
  Atom answered = None;
  const bool notified = s.WaitFor(
      [&](const XEvent& ev) {
        if (ev.type != SelectionNotify || ev.xselection.requestor != s.window ||
            ev.xselection.selection != s.clipboard ||
            ev.xselection.target != atom ||
            (ev.xselection.time != *time && ev.xselection.time != CurrentTime))
          return false;
        answered = ev.xselection.property;
        return true;
      },
      deadline);
  if (!notified)
    return ReadStatus::kNoAnswer;
  if (answered == None)
    return ReadStatus::kRefused;
  Atom type = None;
  size_t total = 0;
  if (!s.Take(cap, bytes, &type, format, &total))
    return ReadStatus::kRefused;
  if (total > cap)
    return ReadStatus::kTooLarge;
  if (type != s.incr)
    return ReadStatus::kOk;
  if (bytes->size() >= 4) {
    uint32_t lower_bound = 0;
    std::memcpy(&lower_bound, bytes->data(), 4);
    if (lower_bound > cap) {
      bytes->clear();
      return ReadStatus::kTooLarge;
    }
  }
  // INCR: the owner sends chunks, each after we deleted the previous one
  // (Take deleted the INCR announcement); an empty chunk ends the value.
  bytes->clear();
  total = 0;
  for (;;) {
    const bool chunk = s.WaitFor(
        [&](const XEvent& ev) {
          return ev.type == PropertyNotify && ev.xproperty.window == s.window &&
                 ev.xproperty.atom == s.property &&
                 ev.xproperty.state == PropertyNewValue;
        },
        Clock::now() + std::chrono::milliseconds(timeout_ms));
    if (!chunk)
      return ReadStatus::kNoAnswer;
    const size_t before = total;
    if (!s.Take(cap, bytes, &type, format, &total))
      return ReadStatus::kRefused;
    if (total > cap) {
      bytes->clear();
      return ReadStatus::kTooLarge;
    }
    if (total == before)
      return ReadStatus::kOk;
  }
}

std::optional<std::vector<std::string>> SelectionClient::Targets(
    int timeout_ms) {
  if (!HasOwner())
    return std::nullopt;
  std::string bytes;
  int format = 0;
  // A list of atoms; 4096 of them is far more than any owner offers.
  if (Read("TARGETS", 4096 * 4, timeout_ms, &bytes, &format) !=
          ReadStatus::kOk ||
      format != 32)
    return std::nullopt;
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    uint32_t atom = 0;
    std::memcpy(&atom, bytes.data() + at, 4);
    if (atom == None)
      continue;
    char* name = XGetAtomName(state_->d, atom);
    if (!name)
      continue;  // not an atom of this server
    out.emplace_back(name);
    XFree(name);
  }
  return out;
}

uint64_t SelectionClient::OwnerChanges() {
  while (XPending(state_->d) > 0) {
    XEvent ev;
    XNextEvent(state_->d, &ev);
    state_->Count(ev);
  }
  return state_->changes;
}

void SelectionClient::Clear() {
  XSetSelectionOwner(state_->d, state_->clipboard, None, CurrentTime);
  XSync(state_->d, False);
}

}  // namespace desktop::x11
