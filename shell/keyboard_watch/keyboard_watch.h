// The process-wide keyboard watch: one watcher of the whole display's keys
// and the callbacks that see each key event on the main thread. X cannot
// withhold an event from the other clients, so a callback's answer ("swallow
// it") is combined and logged but the event reaches its window anyway.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "bridge/shell_error.h"
#include "util/poisoned_lock.h"

namespace desktop::x11 {
class InputWatcher;
}

namespace tavelin {

inline constexpr uint64_t kKeyDownMessage = 256;
inline constexpr uint64_t kKeyUpMessage = 257;
inline constexpr uint32_t kVkControl = 17;
inline constexpr uint32_t kVkLeftControl = 162;
inline constexpr uint32_t kVkRightControl = 163;
inline constexpr uint32_t kVkInsert = 45;
inline constexpr uint32_t kVkC = 67;

// One key event as the callbacks see it.
struct KeyEvent {
  uint64_t message = kKeyDownMessage;  // kKeyDownMessage or kKeyUpMessage
  uint32_t vk = 0;  // the virtual-key code (letters upper case, Ctrl 162/163)
  // Sent by an XTEST device: ours, a remote desktop's or a test's.
  bool from_xtest = false;
};

// The virtual-key code of a keysym: letters and digits as their upper-case
// character, the Ctrl keys 162 and 163, Insert 45, other keys above 0xFFFF.
uint32_t vk_of_keysym(uint32_t keysym);

using KeyboardCallback =
    std::function<bool(int code, uint64_t message, const KeyEvent&)>;

class WindowsHooks {
 public:
  // Created on first use, lives to the end of the process.
  static util::PoisonedLock<WindowsHooks>& instance();

  // Runs a task on the thread the callbacks belong to.
  using Poster = std::function<void(std::function<void()>)>;
  // Starts the key watch on `display` ("" for $DISPLAY); key events are
  // posted (by default to the main thread) and handed to the callbacks
  // there.
  void init(const std::string& display = {}, Poster post = {});
  void uninit();
  bool initialized() const { return initialized_; }

  ShellResult<uint64_t> add_keyboard_callback(KeyboardCallback callback);
  void remove_keyboard_callback(uint64_t id);

  // The hook procedure: every callback in turn (a throwing one counts as
  // false); true when one asked to swallow the event.
  static bool keyboard_hook_proc(int code,
                                 uint64_t message,
                                 const KeyEvent& event);

  WindowsHooks();
  ~WindowsHooks();

 private:
  bool initialized_ = false;
  std::unique_ptr<desktop::x11::InputWatcher> keyboard_hook_;
  std::shared_ptr<
      util::PoisonedLock<std::map<uint64_t, std::shared_ptr<KeyboardCallback>>>>
      callbacks_;
  std::shared_ptr<util::PoisonedLock<uint64_t>> next_id_;
};

}  // namespace tavelin
