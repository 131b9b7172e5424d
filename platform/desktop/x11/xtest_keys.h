// Synthesized key strokes and the physical key state, over a connection of
// its own; and activation of another client's window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace desktop::x11 {

class XTestKeys {
 public:
  // Null with `error` set when the display or the XTEST extension is missing.
  static std::unique_ptr<XTestKeys> Open(const std::string& display,
                                         std::string* error);
  ~XTestKeys();
  XTestKeys(const XTestKeys&) = delete;
  XTestKeys& operator=(const XTestKeys&) = delete;

  // The copy stroke: Ctrl down, C (or Insert) down and up, Ctrl up. With
  // `ctrl_held` the user already holds Ctrl, which must stay down: only the
  // key's two events are sent. Answers the number of events sent.
  int SendCopy(bool insert, bool ctrl_held);
  // Whether a Ctrl key is down on the keyboard now (XQueryKeymap).
  bool ControlDown();
  // Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW), or
  // gives it the input focus when no manager supports that; waits up to
  // `timeout_ms` for it to become active. True when it did.
  bool Activate(uint64_t window, int timeout_ms);

 private:
  explicit XTestKeys(void* display) : display_(display) {}
  void* display_;
};

}  // namespace desktop::x11
