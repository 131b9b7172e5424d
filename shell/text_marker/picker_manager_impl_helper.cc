#include "text_marker/picker_manager_impl_helper.h"

#include <string>

#include "base/json/json_value.h"
#include "log/shell_log.h"
#include "text_marker/utils.h"

namespace tavelin::text_marker {
namespace picker_manager_impl_helper_internal {
namespace {

constexpr char kLogFile[] = "text_marker/picker_manager_impl_helper";

std::string signed_code(uint8_t code) {
  return std::to_string(static_cast<int>(static_cast<int8_t>(code)));
}

}  // namespace
}  // namespace picker_manager_impl_helper_internal

std::pair<bool, bool> hide_picker_windows_on_press(const Point& point) {
  auto info = [](const char* message) {
    log::shell_log(log::kInfo, picker_manager_impl_helper_internal::kLogFile,
                   message);
  };
  if (point_on_toolbar(point)) {
    hide_system_menu_windows();
    hide_note_window(false, false, false);
    info("mouse is in picker windows, hide menu and note");
    return {false, true};
  }
  if (point_on_system_menu(point)) {
    hide_note_window(false, false, false);
    info("mouse is in picker menu windows, hide note");
    return {false, true};
  }
  hide_toolbar(false);
  if (point_on_note(point)) {
    info("mouse is in picker note windows, hide bar and menu");
    return {true, false};
  }
  hide_note_window(false, false, false);
  return {true, true};
}

bool is_selection_area_valid(const records::Rect& rect) {
  if (rect.width < 1.0 && rect.height < 1.0) {
    log::shell_log(log::kInfo, picker_manager_impl_helper_internal::kLogFile,
                   "area too small, invalid");
    return false;
  }
  return true;
}

std::string url_without_query(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

bridge::AnalyticsParams text_picking_params(const AppInfo& app,
                                            const SelectedTextResult& result,
                                            int8_t gesture) {
  return {
      {"MV50", "OtherAppPage"},
      {"MV51", "words_selection"},
      {"MV52", "selected"},
      {"MV58", app.app_name},
      {"MV59", picker_manager_impl_helper_internal::signed_code(
                   code_of(result.status))},
      {"MV60", std::to_string(static_cast<int>(gesture))},
      {"MV70", picker_manager_impl_helper_internal::signed_code(
                   code_of(result.method))},
      {"MV71", url_without_query(result.url.value_or(""))},
  };
}

void report_text_picking(const std::optional<AppInfo>& app,
                         const SelectedTextResult& result,
                         int8_t gesture) {
  if (!app)
    return;
  const bridge::AnalyticsParams params =
      text_picking_params(*app, result, gesture);
  log::shell_log(log::kInfo, picker_manager_impl_helper_internal::kLogFile,
                 "website url :" + params[7].second);
  bridge::report_analytics_event(0, "OnPageClick", params);
  bridge::report_analytics_event(1, "OnPageClick", params);
  log::shell_log(log::kInfo, picker_manager_impl_helper_internal::kLogFile,
                 "text picking info app name:" + params[3].second +
                     ", state: " + params[4].second + ", mouse action:" +
                     params[5].second + ", method:" + params[6].second);
}

ShellResult<void> apply_model_app_list(util::PoisonedLock<PickerConfig>& config,
                                       std::string_view text) {
  base::json::JsonValue json;
  const std::string owned(text);
  const int parsed = json.ParseFromJson(owned, owned.size());
  if (parsed != base::json::kJsonParseOk)
    return ShellError::OperationFailed("invalid JSON, parse result " +
                                       std::to_string(parsed));
  if (!json.IsObject() || !json.Contain("app_list") ||
      !json["app_list"].IsString())
    return ShellError::OperationFailed("Invalid key");
  auto guard = config.lock();
  if (!guard)
    return ShellError::LockFailed();
  load_app_list_json(**guard, json["app_list"].AsString());
  return {};
}

}  // namespace tavelin::text_marker
