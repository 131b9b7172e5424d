// Selected text read through the accessibility bus (AT-SPI), without the
// clipboard: the selection of the focused element, or of the document under
// the point, its rectangles, the page address and the picker plug-in's
// marker. Only on the select-text thread: the accessibility library is not
// thread-safe, and each thread that reads keeps its own instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/shell_error.h"
#include "records/window_records.h"

namespace tavelin::text_marker {

struct AutomationSelection {
  std::string text;
  std::vector<records::Rect> rects;
  std::optional<std::string> url;
  bool plugin_enabled = false;
};

// A hung application must not hold the select-text thread: one call waits
// at most 800 ms, and one reading stops asking after 3 s.
inline constexpr int kAutomationCallTimeoutMs = 800;
inline constexpr std::chrono::milliseconds kAutomationReadingBudget{3000};
// The most selected text one reading keeps.
inline constexpr size_t kMaxAutomationTextBytes = 1024 * 1024;

inline constexpr char kPluginGroupId[] = "tavelin-options";
inline constexpr char kPluginId[] = "tavelin-option-text-selection";
inline constexpr char kPluginEnabled[] =
    "tavelin-option-text-selection-enabled";

// Makes this thread's instance on its first call; later calls answer ok
// whatever the first one gave.
ShellResult<void> ensure_automation();
void init_automation();
// The selection of the application `pid` (the foreground window's) at the
// screen point (x, y). "UIAutomation not initialized" without an instance.
ShellResult<AutomationSelection> get_selection_by_automation(int32_t x,
                                                             int32_t y,
                                                             bool check_plugin,
                                                             uint32_t pid);
ShellResult<AutomationSelection> get_selection_from_position(int32_t x,
                                                             int32_t y,
                                                             bool check_plugin,
                                                             uint32_t pid);

// An address without its query and fragment (they may carry session
// tokens), for log lines.
std::string url_for_log(const std::string& url);
// The text cut to at most `max` bytes at a character boundary.
std::string cut_utf8(std::string text, size_t max);

}  // namespace tavelin::text_marker
