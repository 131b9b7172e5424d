// The picker manager: turns the select-text thread's left-button events
// into selection rounds, decides at each release whether text was selected
// where the picker may act, asks the handler for it and hands the tool bar
// display to the main thread. Also answers the tool bar's and the program's
// own page events. Lock order: picker_data before picker_config; no path
// takes them the other way round, and no lock is held around the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "text_marker/picker_config.h"
#include "text_marker/picker_data.h"
#include "text_marker/picker_manager.h"
#include "util/poisoned_lock.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::text_marker {

using AppHandle = webshell::App*;

// What the main thread shows for a captured selection.
struct PickerSelection {
  std::optional<records::Rect> area;
  bool has_press_app = false;
  int64_t press_hwnd = 0;
  uint32_t delay_ms = 0;
  std::optional<Point> release_pos;
  std::optional<Point> press_pos;
  std::string text;
  std::string process_name;
  std::optional<base::json::JsonValue> web_data;
  uint32_t target_time = 500;
};

class PickerManagerImpl;

// The work the manager moves onto the main thread; each call posts and
// returns at once.
class PickerMainTasks {
 public:
  virtual ~PickerMainTasks() = default;
  virtual void emit_picker_selection(AppHandle app,
                                     PickerSelection selection) = 0;
  virtual void emit_pick_in_app(AppHandle app,
                                bool has_press_app,
                                int64_t hwnd,
                                uint64_t pick_id) = 0;
  virtual void emit_note_mouseup(AppHandle app, int64_t hwnd) = 0;
  // `press_time`: the server time of the press behind it (0 when unknown).
  virtual void apply_hide_rule_at(AppHandle app,
                                  int32_t x,
                                  int32_t y,
                                  bool hide_flag,
                                  bool only_outside,
                                  uint32_t press_time) = 0;
  virtual void subscribe_model_config(
      AppHandle app,
      std::weak_ptr<PickerManagerImpl> picker) = 0;
  virtual void load_app_list(AppHandle app,
                             std::weak_ptr<PickerManagerImpl> picker) = 0;
  virtual void unsubscribe_model_config(AppHandle app) = 0;
  // A press may begin a selection: the tool bar's and the note's windows
  // are made now when they are not yet, so that their pages load while the
  // drag goes on.
  virtual void make_picker_windows(AppHandle app) = 0;
};

class PickerManagerImpl
    : public std::enable_shared_from_this<PickerManagerImpl> {
 public:
  using Clock = std::function<uint32_t()>;

  PickerManagerImpl(std::weak_ptr<PickerHandler> handler,
                    std::shared_ptr<PickerMainTasks> tasks,
                    Clock clock = now_millis32);

  // The mouse road (select-text thread).
  void on_press(int32_t x, int32_t y);
  void on_release(int32_t x, int32_t y);
  void record_pick(PickKind kind, int32_t x, int32_t y, bool check_cursor);
  void update_text_cursor(bool check_custom);
  void set_selected_text(const std::string& text,
                         const std::vector<records::Rect>& rects);
  void show_item(const std::optional<PickDataItem>& item);
  void post_mouse_position(int32_t x,
                           int32_t y,
                           bool hide_flag,
                           bool only_outside);
  void submit(bool has_text);
  std::optional<AppInfo> foreground_app_of_round();

  // Set-up and the pages.
  void init(AppHandle app);
  void reset();
  ShellResult<AppHandle> app_handle();
  std::optional<AppHandle> app_handle_or_none();
  ShellResult<void> set_disable_once(const std::string& name,
                                     uint32_t process_id,
                                     bool remove);
  std::optional<AppInfo> disable_current_app(bool keep_process);
  void set_click_interval(uint32_t millis);
  bool front_text_cursor();
  bool in_list(const std::string& app_name, const std::string& key);
  std::optional<AppItem> list_entry(const std::string& app_name);
  void notify_event(const std::string& name,
                    const std::optional<base::json::JsonValue>& value);
  void handler_prepare_thread();
  void handler_uninit_thread();
  std::optional<std::string> handler_icon_path(const std::string& name);

  util::PoisonedLock<PickerData>& picker_data() { return picker_data_; }
  util::PoisonedLock<PickerConfig>& picker_config() { return picker_config_; }
  util::PoisonedLock<std::optional<AppHandle>>& picker_context() {
    return picker_context_;
  }

 private:
  std::optional<PickerDataSnapshot> snapshot();
  // Ends a release that may not show anything.
  void blocked();
  // The two halves of submit: the round's state, answering the window handle
  // of its application, then telling the note and the handler.
  int64_t submit_round(bool has_text);
  void announce_submit(int64_t hwnd);

  util::PoisonedLock<std::optional<AppHandle>> picker_context_;
  util::PoisonedLock<PickerData> picker_data_;
  std::weak_ptr<PickerHandler> handler_;
  util::PoisonedLock<PickerConfig> picker_config_;
  std::shared_ptr<PickerMainTasks> tasks_;
  Clock clock_;
};

}  // namespace tavelin::text_marker
