// Accelerator texts of global shortcuts ("CommandOrControl+Shift+K"):
// modifiers and one key joined by "+", case-insensitive. Internal to
// webshell/plugins.
//
// Modifiers: Shift; Control, Ctrl, CommandOrControl, CmdOrCtrl,
// CommandOrCtrl, CmdOrControl (Control here); Alt, Option; Super, Meta,
// Command, Cmd, Win (the logo key).
// Keys: A-Z, 0-9 (also "KeyA", "Digit0"), F1-F24, Space, Enter/Return, Tab,
// Escape/Esc, Backspace, Delete/Del, Insert, Home, End, PageUp, PageDown,
// Up/Down/Left/Right (also "ArrowUp"...), PrintScreen, Plus, Minus, Numpad0-9
// and the punctuation characters , . / ; ' [ ] \ ` = -.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webshell::plugins {

enum ShortcutModifier : uint32_t {
  kShortcutShift = 1u << 0,
  kShortcutControl = 1u << 1,
  kShortcutAlt = 1u << 2,
  kShortcutSuper = 1u << 3,
};

struct Accelerator {
  uint32_t modifiers = 0;
  // The X keysym of the key (lower case for letters).
  uint64_t keysym = 0;
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
  friend auto operator<=>(const Accelerator&, const Accelerator&) = default;
};

// nullopt, with `error` set, when the text is not an accelerator.
std::optional<Accelerator> ParseAccelerator(std::string_view text,
                                            std::string* error);

}  // namespace webshell::plugins
