// The picker manager's smaller decisions: whether a selection area counts,
// the report of a finished pick, and applying the text picker model's
// application list to the rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/biz_model.h"
#include "bridge/shell_error.h"
#include "text_marker/picker_config.h"
#include "text_marker/picker_manager.h"
#include "util/poisoned_lock.h"

namespace tavelin::text_marker {

// A right or middle press at `point` hides the picker windows it is not on:
// (outside the tool bar and its menus, outside the note). Main thread.
std::pair<bool, bool> hide_picker_windows_on_press(const Point& point);

// False only when both sides are below one pixel.
bool is_selection_area_valid(const records::Rect& rect);

// A page address without its query and fragment: both may carry session
// tokens, and the report and its log line leave the machine.
std::string url_without_query(std::string_view url);

// The pairs of the "OnPageClick" report of a finished pick.
bridge::AnalyticsParams text_picking_params(const AppInfo& app,
                                            const SelectedTextResult& result,
                                            int8_t gesture);
// Logs and reports a pick (kinds 0 then 1); nothing without an application.
void report_text_picking(const std::optional<AppInfo>& app,
                         const SelectedTextResult& result,
                         int8_t gesture);

// Hands the "app_list" string of the model's answer to the rules. Errors:
// the parser's for a text that is not JSON, "Invalid key" for a missing or
// non-string member, the lock's when the rules are poisoned.
ShellResult<void> apply_model_app_list(util::PoisonedLock<PickerConfig>& config,
                                       std::string_view text);

}  // namespace tavelin::text_marker
