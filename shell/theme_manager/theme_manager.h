// The colour theme the user chose: follow the desktop, light or dark. It is
// stored under "theme_setting" in the common store, applied to the
// application's windows (the toolkit's dark preference is application-wide;
// "system" follows the desktop's colour scheme) and announced to the pages
// with "bridge_api://tavelin_theme_setting_changed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "util/poisoned_lock.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::theme {

enum class ThemeSetting : uint8_t { kSystem = 0, kLight = 1, kDark = 2 };

// "system", "light", "dark".
const char* ToText(ThemeSetting setting);
// "System", "Light", "Dark".
const char* ToDebug(ThemeSetting setting);
// Exactly one of the three text forms.
std::optional<ThemeSetting> ThemeSettingFromText(std::string_view text);

// The stored setting ("light" and "dark" exactly; anything else, nothing
// or a read error is "system"), logged.
ThemeSetting theme_setting_from_stored(const ShellResult<std::string>& stored);
ThemeSetting load_theme_setting();

// Whether the desktop uses light colours for its own surfaces: the settings
// portal, else the desktop's GSettings. Nothing when neither answers, with
// `error` (when given) saying why: "Failed to open registry key" (no
// settings store) or "Failed to query registry value" (a store without the
// value).
std::optional<bool> desktop_uses_light_theme(std::string* error);

// Whether the desktop asks for a dark colour scheme; false when neither
// source answers.
bool desktop_prefers_dark();

// Tells the toolkit whether the application's windows are dark under
// `setting` ("system": as the desktop asks), so that what the toolkit draws
// for them (the frame, a page's open list of choices) matches the pages.
// Main thread only; once at start for the stored setting, and on every
// change.
void apply_theme_to_toolkit(ThemeSetting setting);

// The command answers: {"code":0,"data":"<text form>","message":""} and,
// after applying, {"code":0,"data":{},"message":""}. Applying the current
// value again changes nothing and sends no event. A poisoned lock is gone
// through: the setting is a plain value that cannot be half-changed.
base::json::JsonValue get_theme_setting(
    util::PoisonedLock<ThemeSetting>& setting);
base::json::JsonValue apply_theme_setting(
    webshell::App& app,
    util::PoisonedLock<ThemeSetting>& setting,
    ThemeSetting wanted);

}  // namespace tavelin::theme
