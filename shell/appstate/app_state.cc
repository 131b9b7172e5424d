#include "appstate/app_state.h"

#include <utility>

#include "log/shell_log.h"

namespace tavelin::appstate {

namespace {

constexpr char kLogFile[] = "appstate";

}  // namespace

AppState::AppState(user_info::UserInfo info)
    : user_info(user_info::app_user_info()) {
  *user_info.lock_ignoring_poison() = std::move(info);
  *theme_setting.lock_ignoring_poison() = theme::load_theme_setting();
  *locale_manager.lock_ignoring_poison() = locale::build_locale_manager();
}

bool get_main_page_loaded(AppState& state) {
  auto loaded = state.main_page_loaded.lock();
  return loaded ? **loaded : false;
}

void set_main_page_loaded(AppState& state, bool value) {
  if (auto loaded = state.main_page_loaded.lock())
    **loaded = value;
}

void store_launchbox_ui_state(AppState& state, const std::string& text) {
  if (auto ui = state.launchbox_ui_state.lock())
    **ui = text;
}

std::string get_launchbox_ui_state(AppState& state) {
  auto ui = state.launchbox_ui_state.lock();
  return ui ? **ui : "chat";
}

void store_select_text_note_ui_state(AppState& state, const std::string& text) {
  if (auto ui = state.select_text_note_ui_state.lock())
    **ui = text;
}

std::string get_select_text_note_ui_state(AppState& state) {
  auto ui = state.select_text_note_ui_state.lock();
  return ui ? **ui : "unfixed";
}

void set_main_window_logged_in(AppState& state, bool logged_in) {
  if (auto flags = state.main_window_flags.lock())
    (*flags)->flags[4] = logged_in;
}

base::json::JsonValue set_app_language(AppState& state,
                                       const std::string& language) {
  auto manager = state.locale_manager.lock();
  if (!manager) {
    log::shell_log(
        log::kError, kLogFile,
        "Failed to lock locale manager: " + ShellError::LockFailed().Display());
    return build_result_json(1, "Internal error",
                             base::json::JsonValue(base::json::kJsonObject));
  }
  return locale::set_app_language(**manager, language,
                                  locale::find_locales_dir());
}

}  // namespace tavelin::appstate
