// The text marker's keyboard callback: tracks the physical Ctrl and C keys,
// tells the events of its own copy stroke apart, and reports key presses to
// the picker ("picker_key_pressed", "picker_ctrl_c_key_pressed").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge/shell_error.h"
#include "keyboard_watch/keyboard_watch.h"
#include "util/poisoned_lock.h"

namespace tavelin::text_marker {

enum class KeyState : uint8_t { kNone = 0, kPressed = 1, kReleased = 2 };

// What receives the key events (the picker's handler).
class KeyEventReceiver {
 public:
  virtual ~KeyEventReceiver() = default;
  virtual void do_notify_event(const std::string& event) = 0;
};

class KeyboardListener {
 public:
  explicit KeyboardListener(std::weak_ptr<KeyEventReceiver> picker);
  ~KeyboardListener();
  KeyboardListener(const KeyboardListener&) = delete;
  KeyboardListener& operator=(const KeyboardListener&) = delete;

  ShellResult<void> start();
  void stop();

  bool is_ctrl_pressed();
  // The number of events of our own copy stroke still to come.
  void set_verify_ctrl_state(uint32_t n);
  void set_picker_window_shown(bool shown);
  bool picker_window_shown();
  bool ctrl_c_pressed();
  void reset_key_states();

  // The callback itself (what start registers).
  bool on_key(int code, uint64_t message, const KeyEvent& event);

  // Shared with the registered callback.
  struct Shared {
    util::PoisonedLock<KeyState> ctrl_pressed{KeyState::kNone};
    util::PoisonedLock<KeyState> c_key{KeyState::kNone};
    util::PoisonedLock<std::pair<uint64_t, uint64_t>> last_event{0, 0};
    util::PoisonedLock<KeyState> ctrl_c_pressed{KeyState::kNone};
    util::PoisonedLock<bool> picker_window_shown{false};
    util::PoisonedLock<uint32_t> verify_ctrl_state{0};
    std::weak_ptr<KeyEventReceiver> picker;
  };

 private:
  std::optional<uint64_t> callback_id_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavelin::text_marker
