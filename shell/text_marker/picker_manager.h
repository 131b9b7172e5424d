// What the picker manager asks of the desktop side (foreground window,
// cursor, the selected text, keyboard state), and the records of a capture.
// The manager holds its handler weakly, so neither keeps the other alive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "records/window_records.h"
#include "text_marker/picker_data.h"

namespace tavelin::text_marker {

enum class GetTextMethod : uint8_t { kAutomation = 1, kClipboard = 3 };
enum class GetTextStatus : uint8_t { kSuccess = 1, kFail = 2, kAbort = 3 };

// 0xFF for an absent value.
inline uint8_t code_of(std::optional<GetTextMethod> method) {
  return method ? static_cast<uint8_t>(*method) : kCodeUnset;
}
inline uint8_t code_of(std::optional<GetTextStatus> status) {
  return status ? static_cast<uint8_t>(*status) : kCodeUnset;
}

struct SelectedTextRequest {
  std::optional<int64_t> window;
  std::string app_name;
  std::optional<Point> point;
  bool text_cursor = false;
  bool use_automation = true;
  bool in_self_app = false;
};

struct SelectedTextResult {
  std::string text;
  std::vector<records::Rect> rects;
  std::optional<std::string> url;
  std::optional<GetTextMethod> method;
  std::optional<GetTextStatus> status;
};

class PickerHandler {
 public:
  virtual ~PickerHandler() = default;
  virtual void prepare_thread() = 0;
  virtual void uninit_thread() = 0;
  virtual void after_mouse_press() = 0;
  virtual std::optional<std::string> icon_path(const std::string& name) = 0;
  virtual std::optional<AppInfo> foreground_app() = 0;
  virtual std::pair<bool, uint64_t> cursor_handle() = 0;
  virtual SelectedTextResult get_selected_text(
      const SelectedTextRequest& request) = 0;
  virtual bool text_cursor_shown() = 0;
  virtual void on_submit() = 0;
  virtual void set_window_shown(bool shown) = 0;
  virtual void do_notify_event(
      const std::string& name,
      const std::optional<base::json::JsonValue>& value) = 0;
};

}  // namespace tavelin::text_marker
