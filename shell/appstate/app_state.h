// The shell's one application state, built on the main thread before the
// main loop starts and kept for the rest of the process. Each field has a
// lock of its own, so unrelated parts of the shell never wait for each
// other; a command that needs two takes `user_info` first.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "locale_manager/locale_manager.h"
#include "records/payload_records.h"
#include "records/window_records.h"
#include "theme_manager/theme_manager.h"
#include "user_info/user_info.h"
#include "util/poisoned_lock.h"
#include "webshell/window.h"

namespace tavelin::appstate {

// The windows manager's state: its windows, their creation options and
// their relations. Built empty; every operation on it is the windows
// manager's.
struct WindowsController {
  std::vector<std::string> windows;
  std::map<std::string, webshell::WindowOptions> window_options;
  // Child label -> owner label.
  std::map<std::string, std::string> relations;

  // Logs "[trace] will destroy window: <label>", forgets the label and
  // destroys its window (window/windows_manager.cc). Any thread.
  ShellResult<void> destroy_window(const std::string& label);
};

// The main window's show logic (the windows manager's): the first flag says
// the window is to be shown once its web view is ready, the third that it
// still waits for its web view, the fifth that a login succeeded.
struct MainWindowFlags {
  std::array<bool, 6> flags = {false, false, true, false, false, false};
  bool show_when_ready() const { return flags[0]; }
  bool waiting_for_web_view() const { return flags[2]; }
  bool logged_in() const { return flags[4]; }
};

// A monitor as the screen-capture facility reports it.
struct MonitorRecord {
  std::string name;
  uint32_t id = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  float rotation = 0;
  float scale_factor = 1;
  bool primary = false;
};

// Shared with the cursor-event thread.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
};

// A screen capture's state: 3 idle, 0 starting, 1 capturing, 2 finishing.
// The cursor-event thread is joined by whoever stops it.
struct ScreenCaptureState {
  static constexpr uint8_t kIdle = 3;
  ScreenCaptureState() = default;
  ScreenCaptureState(const ScreenCaptureState&) = delete;
  ScreenCaptureState& operator=(const ScreenCaptureState&) = delete;
  // A running cursor-event thread is stopped and waited for: a thread
  // object destroyed while its thread runs would end the process.
  ~ScreenCaptureState() {
    if (!cursor_thread.joinable())
      return;
    {
      std::lock_guard<std::mutex> lock(stop_signal->mutex);
      stop_signal->stop = true;
    }
    stop_signal->changed.notify_one();
    cursor_thread.join();
  }

  std::thread cursor_thread;
  std::vector<MonitorRecord> monitors;
  std::vector<records::CaptureWindowInfo> windows;
  std::vector<std::string> capture_labels;
  std::shared_ptr<StopSignal> stop_signal = std::make_shared<StopSignal>();
  uint8_t status = kIdle;
};

template <typename T>
using Field = util::PoisonedLock<T>;

class AppState {
 public:
  // Keeps `user_info` (in the process-wide cell the per-user web store
  // reads), reads the theme setting and builds the locale manager. Never
  // fails.
  explicit AppState(user_info::UserInfo user_info);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Field<WindowsController> windows_controller;
  Field<ScreenCaptureState> screen_capture;
  Field<std::vector<std::string>> startup_scheme;
  Field<std::string> launchbox_ui_state{"chat"};
  Field<std::string> select_text_note_ui_state{"unfixed"};
  Field<std::optional<std::string>> dynamic_resource_md5;
  Field<locale::LocaleManager> locale_manager;
  Field<std::optional<records::ContentInfo>> content_version_info;
  // The record of an accepted downloaded package, JSON text, until the
  // content update takes it.
  Field<std::optional<std::string>> pending_content_text;
  Field<std::optional<user_info::UserInfo>>& user_info;
  Field<MainWindowFlags> main_window_flags;
  Field<std::map<std::string, base::json::JsonValue>> mem_store;
  Field<std::map<std::string, base::json::JsonValue>> mem_user_store;
  Field<bool> main_page_loaded{false};
  Field<theme::ThemeSetting> theme_setting;
};

// Readers answer the initial value, writers do nothing, when the field's
// lock is poisoned.
bool get_main_page_loaded(AppState& state);
void set_main_page_loaded(AppState& state, bool loaded);
void store_launchbox_ui_state(AppState& state, const std::string& text);
std::string get_launchbox_ui_state(AppState& state);
void store_select_text_note_ui_state(AppState& state, const std::string& text);
std::string get_select_text_note_ui_state(AppState& state);
void set_main_window_logged_in(AppState& state, bool logged_in);

// The set_app_language command on the state's locale manager: code 1
// "Internal error" (logged) when its lock is poisoned.
base::json::JsonValue set_app_language(AppState& state,
                                       const std::string& language);

}  // namespace tavelin::appstate
