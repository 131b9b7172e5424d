#include "bridge/picker_main_tasks.h"

#include <optional>
#include <string>
#include <utility>

#include "bridge/biz_model.h"
#include "log/shell_log.h"
#include "text_marker/marker_util.h"
#include "text_marker/picker_define.h"
#include "text_marker/picker_manager_impl_helper.h"
#include "text_marker/utils.h"
#include "util/emit_util.h"
#include "util/main_thread_work.h"
#include "webshell/window.h"
#include "window/windows_manager.h"

namespace tavelin::bridge {
namespace {

constexpr char kLogFile[] = "bridge/mod";

void info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}
void error(const std::string& message) {
  log::shell_log(log::kError, kLogFile, message);
}

// Main thread only: the server time of the newest press a picker window
// took from the toolkit.
std::optional<uint32_t> g_last_window_press;

void post(base::OnceClosure work) {
  (void)util::run_on_main_thread(std::move(work));
}

void apply_app_list(const std::weak_ptr<text_marker::PickerManagerImpl>& picker,
                    const std::string& text) {
  if (auto alive = picker.lock())
    (void)text_marker::apply_model_app_list(alive->picker_config(), text);
}

class MainTasks : public text_marker::PickerMainTasks {
 public:
  void emit_picker_selection(text_marker::AppHandle app,
                             text_marker::PickerSelection selection) override {
    // No tool bar yet (the press that began this selection went unseen, or
    // its window failed): made now, its page, once ready, is handed the
    // selection again.
    if (app)
      window::spawn_pre_create_windows(*app);
    post([selection = std::move(selection)] {
      emit_picker_selection_event(selection);
    });
  }
  void emit_pick_in_app(text_marker::AppHandle,
                        bool has_press_app,
                        int64_t hwnd,
                        uint64_t pick_id) override {
    post([=] { emit_pick_in_app_event(has_press_app, hwnd, pick_id); });
  }
  void emit_note_mouseup(text_marker::AppHandle, int64_t hwnd) override {
    post([hwnd] { emit_note_mouseup_event(hwnd); });
  }
  void apply_hide_rule_at(text_marker::AppHandle,
                          int32_t x,
                          int32_t y,
                          bool hide_flag,
                          bool only_outside,
                          uint32_t press_time) override {
    post([=] {
      bridge::apply_hide_rule_at(x, y, hide_flag, only_outside, press_time);
    });
  }
  void subscribe_model_config(
      text_marker::AppHandle,
      std::weak_ptr<text_marker::PickerManagerImpl> picker) override {
    post([picker] { subscribe_text_picker_config_on_main(picker); });
  }
  void load_app_list(
      text_marker::AppHandle,
      std::weak_ptr<text_marker::PickerManagerImpl> picker) override {
    post([picker] { load_text_picker_config_on_main(picker); });
  }
  void unsubscribe_model_config(text_marker::AppHandle) override {
    post([] { unsubscribe_text_picker_config_on_main(); });
  }
  void make_picker_windows(text_marker::AppHandle app) override {
    // Posts to the worker pool itself, at most once at a time.
    if (app)
      window::spawn_pre_create_windows(*app);
  }
};

}  // namespace

base::json::JsonValue picker_selection_payload(
    const text_marker::PickerSelection& selection) {
  base::json::JsonValue params(base::json::kJsonObject);
  if (selection.press_pos)
    params.SetJsonObject("press_pos",
                         text_marker::point_to_json(*selection.press_pos));
  if (selection.release_pos)
    params.SetJsonObject("release_pos",
                         text_marker::point_to_json(*selection.release_pos));
  if (selection.area) {
    base::json::JsonValue rect(base::json::kJsonObject);
    rect.SetJsonObject("left", selection.area->left);
    rect.SetJsonObject("top", selection.area->top);
    rect.SetJsonObject("width", selection.area->width);
    rect.SetJsonObject("height", selection.area->height);
    params.SetJsonObject("select_rect", std::move(rect));
  }
  // What is left of the double-click interval: a drag shows at once, a
  // double click once the interval has passed.
  params.SetJsonObject("target_time",
                       static_cast<uint64_t>(selection.delay_ms));
  base::json::JsonValue payload(base::json::kJsonObject);
  payload.SetJsonObject("text", selection.text);
  payload.SetJsonObject("process_name", selection.process_name);
  payload.SetJsonObject("params", std::move(params));
  if (selection.web_data && selection.web_data->IsObject()) {
    for (const char* key : {"continue_ask", "from_label"}) {
      if (selection.web_data->Contain(key))
        payload.SetJsonObject(key, (*selection.web_data)[key]);
    }
  }
  return payload;
}

void emit_picker_selection_event(
    const text_marker::PickerSelection& selection) {
  base::json::JsonValue payload = picker_selection_payload(selection);
  // The payload carries the selected text; log lines are uploaded.
  info("emit_picker_selection_event: " +
       text_marker::mask_json_field(payload, "text"));
  util::emit_to_webview_event(text_marker::kSysmenuLabel, kPassTextEvent,
                              std::move(payload));
}

void emit_pick_in_app_event(bool has_press_app,
                            int64_t hwnd,
                            uint64_t pick_id) {
  if (!has_press_app)
    return;
  // The page of our own window that was pressed answers with its selection.
  for (auto& window : window::webview_windows()) {
    if (!window || window->NativeHandle() != static_cast<uint64_t>(hwnd))
      continue;
    base::json::JsonValue payload(base::json::kJsonObject);
    payload.SetJsonObject("pick_id", pick_id);
    util::emit_to_webview_event(window->label(), kPickInAppEvent,
                                std::move(payload));
    return;
  }
}

void emit_note_mouseup_event(int64_t hwnd) {
  std::shared_ptr<webshell::Window> note =
      window::window_by_label(text_marker::kNoteLabel);
  if (!note || !note->IsVisible() ||
      note->NativeHandle() != static_cast<uint64_t>(hwnd))
    return;
  util::emit_to_webview_event(text_marker::kNoteLabel, kNoteMouseUpEvent,
                              base::json::JsonValue());
}

void apply_hide_rule_at(int32_t x,
                        int32_t y,
                        bool hide_flag,
                        bool only_outside,
                        uint32_t press_time) {
  if (only_outside) {
    // Server times wrap: the difference says which came first.
    if (press_time != 0 && g_last_window_press &&
        static_cast<int32_t>(*g_last_window_press - press_time) >= 0) {
      info("press at " + std::to_string(press_time) +
           " already taken by a picker window, hide rules kept");
      return;
    }
    (void)text_marker::hide_picker_windows_on_press(text_marker::Point{x, y});
    return;
  }
  text_marker::hide_toolbar(hide_flag);
  text_marker::hide_note_window(false, false, hide_flag);
}

void apply_hide_rule_for_window_press(const std::string& label,
                                      unsigned button,
                                      int32_t x,
                                      int32_t y,
                                      uint32_t time) {
  const bool picker_window =
      label == text_marker::kSysmenuLabel || label == text_marker::kNoteLabel ||
      label.rfind(text_marker::kSystemMenuPrefix, 0) == 0;
  if (!picker_window || button < 1 || button > 3)
    return;
  if (time != 0)
    g_last_window_press = time;
  (void)text_marker::hide_picker_windows_on_press(text_marker::Point{x, y});
}

void load_text_picker_config_on_main(
    const std::weak_ptr<text_marker::PickerManagerImpl>& picker) {
  ShellResult<std::string> answer = biz_model_call_json(
      kTextPickerModel, 1, base::json::JsonValue(base::json::kJsonObject));
  if (!answer) {
    error("load kevda model config error: " + answer.error().Display());
    return;
  }
  info("model app list: " + answer.value());
  apply_app_list(picker, answer.value());
}

void subscribe_text_picker_config_on_main(
    const std::weak_ptr<text_marker::PickerManagerImpl>& picker) {
  ShellResult<bool> done =
      subscribe_biz_model_event(kTextPickerModel, 1, kTextPickerConfigToken,
                                [picker](ShellResult<std::string> payload) {
                                  if (payload)
                                    apply_app_list(picker, payload.value());
                                });
  if (!done || !done.value())
    error("subscribe model config event error");
}

void unsubscribe_text_picker_config_on_main() {
  ShellResult<bool> done =
      unsubscribe_biz_model_event(kTextPickerModel, 1, kTextPickerConfigToken);
  if (!done || !done.value())
    error("unsubscribe model config event error");
}

std::shared_ptr<text_marker::PickerMainTasks> make_picker_main_tasks() {
  return std::make_shared<MainTasks>();
}

}  // namespace tavelin::bridge
