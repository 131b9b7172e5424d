// The pages' system-wide hot keys: set_shortcut and unset_shortcut register
// a modifier mask and a physical key (a UI Events "code" name, mapped to the
// display's key code by idl/keyboard/key_codes.json) with the framework's
// global hot keys, tagged with an event id of the page's choice. Each press
// and release sends "bridge_api://tavelin_hotkey_pressed" or "..._released"
// with the hot key's record to every page. Main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "webshell/command.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::shortcut {

// Bits of the page's modifier mask (bits above 13 are cleared on input).
// Alt, Control and Shift are the framework's; Meta and Super both the logo
// key; the others have no effect.
inline constexpr uint32_t kModifierMask = 0x3fff;

struct ShortcutCode {
  std::optional<uint32_t> modifiers;
  std::string keycode;  // the "code" name
  std::string event_id;

  // ShortcutCode { modifiers: ..., keycode: ..., event_id: "..." }
  std::string Debug() const;
};

// The X key code of a "code" name; none for a name the table lacks.
std::optional<uint32_t> x_key_code(std::string_view code);

// {"modifier"?, "code", "event_id"?}; the error "Invalid key code" without a
// known "code". A missing event id is made up as "event_id_" + the mask (or
// "none") + "_" + the code.
ShellResult<ShortcutCode> shortcut_from_args(const base::json::JsonValue& args);
// {"modifier", "code", "event_id"}.
base::json::JsonValue serialize_shortcut(const ShortcutCode& shortcut);

// The command bodies: {"code", "data": the record, "message": ""} with the
// codes 0 (done), 1 (another X client holds the key), 2 (already / not
// registered by this application) and 5 (failed); an error for arguments
// that do not decode and a facility that did not start.
webshell::InvokeResult set_shortcut(webshell::App& app,
                                    const base::json::JsonValue& value);
webshell::InvokeResult unset_shortcut(const base::json::JsonValue& value);

// What the application builder records when the facility could not start.
void set_shortcut_init_error(std::string error);

}  // namespace tavelin::shortcut
