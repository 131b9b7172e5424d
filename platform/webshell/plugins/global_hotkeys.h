// System-wide hot keys on the application's X display, for native callers;
// the global-shortcut plugin's commands go through it too. A hot key is a
// set of modifiers and an X key code; it is grabbed with every combination
// of the Caps and Num lock modifiers, so it fires whatever the lock state.
// Main thread, with an App made; callbacks arrive there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace webshell {

struct HotKey {
  // plugins::ShortcutModifier bits: Shift, Control, Alt, Super.
  uint32_t modifiers = 0;
  // The X key code (the server's, as `xmodmap -pke` lists them).
  uint32_t keycode = 0;

  // The number the hot key is known by: modifiers and key code together.
  uint32_t id() const { return (modifiers << 16) | keycode; }
  friend bool operator==(const HotKey&, const HotKey&) = default;
};

enum class HotKeyState { kPressed, kReleased };

enum class HotKeyResult {
  kDone,                // registered, or unregistered
  kAlreadyRegistered,   // registered before, by this process
  kNotRegistered,       // unregistering one that is not registered
  kTakenByOtherClient,  // another X client grabbed the key first
  kFailed,
};

class GlobalHotKeys {
 public:
  using Callback = std::function<void(const HotKey& hot_key, HotKeyState)>;

  // The process's hot keys; null without an X display.
  static GlobalHotKeys* Get();

  // `error` receives the reason of kTakenByOtherClient and kFailed.
  virtual HotKeyResult Register(const HotKey& hot_key,
                                Callback callback,
                                std::string* error) = 0;
  virtual HotKeyResult Unregister(const HotKey& hot_key,
                                  std::string* error) = 0;
  virtual bool IsRegistered(const HotKey& hot_key) const = 0;

 protected:
  virtual ~GlobalHotKeys() = default;
};

}  // namespace webshell
