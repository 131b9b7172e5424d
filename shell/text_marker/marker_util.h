// Small helpers of the text marker: log masking of captured text, file-name
// checks and process look-ups through /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "text_marker/clipboard_suite.h"

namespace desktop::x11 {
class EwmhWindows;
struct ArgbIcon;
}  // namespace desktop::x11

namespace tavelin::text_marker {

// The first two characters, then "...[" length in bytes "]", when the text
// has more than two bytes; otherwise the text.
std::string mask_text(std::string_view text);
// "{name : value; ...}" with the member `key` masked; "{}" for non-objects.
std::string mask_json_field(const base::json::JsonValue& value,
                            std::string_view key);

// True when the text names a file alone: no directory, no root, not "." or
// "..", no NUL, not empty.
bool is_bare_file_name(std::string_view text);
// The last path component ("" when the path ends with a separator or the
// component is not UTF-8).
std::string file_name_of(std::string_view path);

struct ProcessEntry {
  std::string name;
  std::string path;
  uint32_t pid = 0;
};
// Every process whose executable can be read (pid 0), or only that one.
std::vector<ProcessEntry> list_processes(uint32_t pid);
bool process_exists(std::string_view name, uint32_t pid);
std::string get_process_path(uint32_t pid);

// The label of the shell's window whose X window id is `window`.
std::optional<std::string> find_window_label(uint64_t window);
// Keeps one of the shell's windows above the others (main thread).
void set_window_topmost(const std::string& label);
// A text kept as a saved clipboard target, for a later copy.
ClipboardItem text_to_clipboard_block(const std::string& text);

// The desktop's double-click time in milliseconds (the toolkit's
// "gtk-double-click-time"; 500 without settings). Main thread.
uint32_t double_click_time_ms();

// "data:image/png;base64," and a 32 x 32 PNG of the icon drawn on white.
ShellResult<std::string> icon_to_png_data_url(
    const desktop::x11::ArgbIcon& icon);
// The icon of a window: its _NET_WM_ICON, else the icon of the desktop
// entry of its class or process name (the icon theme's), else the theme's
// generic program icon, else a plain tile. On the main thread: the icon
// theme belongs to the toolkit.
ShellResult<std::string> window_icon_data_url(
    desktop::x11::EwmhWindows& windows,
    uint64_t window,
    const std::string& process_name);

}  // namespace tavelin::text_marker
