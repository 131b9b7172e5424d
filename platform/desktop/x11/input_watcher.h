// Raw keyboard and pointer events of the whole X display, read on a thread
// of the watcher's own over its own connection (XInput 2 raw events on the
// root window). X cannot withhold events from other clients: the watcher
// only observes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace desktop::x11 {

struct InputEvent {
  enum class Type {
    kButtonPress,
    kButtonRelease,
    kMotion,
    kKeyPress,
    kKeyRelease
  };
  Type type = Type::kMotion;
  // The button number (1 left, 2 middle, 3 right, 4 to 7 wheel) or the key's
  // keysym (the unshifted one of its keycode).
  uint32_t detail = 0;
  // Sent by an XTEST device: a synthesized event (ours, or another client's).
  bool from_xtest = false;
  // The server's time of the event (milliseconds, wrapping), the clock the
  // toolkit's own events carry: it orders this watcher's events with theirs.
  uint32_t time = 0;
};

class InputWatcher {
 public:
  using Sink = std::function<void(const InputEvent&)>;

  // Opens `display` (empty: $DISPLAY), selects raw events and starts the
  // thread, which hands each event to `sink`. Null with `error` set when the
  // display or XInput 2.2 is missing.
  static std::unique_ptr<InputWatcher> Start(const std::string& display,
                                             Sink sink,
                                             std::string* error);
  // Stops and joins the thread, closes the connection.
  ~InputWatcher();
  InputWatcher(const InputWatcher&) = delete;
  InputWatcher& operator=(const InputWatcher&) = delete;

  // The pointer's root position; false when it cannot be read.
  bool QueryPointer(int32_t* x, int32_t* y);

  struct State;

 private:
  explicit InputWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace desktop::x11
