// What the picker manager asks of the desktop side (foreground window,
// cursor, the selected text, keyboard state), and the records of a capture.
// The manager holds its handler weakly, so neither keeps the other alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "records/window_records.h"
#include "text_marker/picker_data.h"
#include "util/poisoned_lock.h"

namespace webshell {
class App;
}  // namespace webshell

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

class MouseHook;
class PickerManagerImpl;
enum class MouseMessage : uint8_t;

// The per-user keys "status" and "disable_app_list"; reads answer the
// empty text on failure, writes drop their failures.
class PickerStore {
 public:
  virtual ~PickerStore() = default;
  virtual std::string read(const std::string& key) = 0;
  virtual void save(const std::string& key, const std::string& text) = 0;
};
// The per-user web store, each step on the main thread, waited for at most
// 100 ms.
std::unique_ptr<PickerStore> make_web_store_picker_store();

// What the manager does beyond its own state; the defaults are the
// desktop's.
struct PickerManagerEnv {
  std::function<void(const std::string& event, base::json::JsonValue)> emit;
  std::function<bool(const std::string& name, uint32_t pid)> process_alive;
  // The tool bar hidden as a key press hides it.
  std::function<ShellResult<void>(webshell::App*)> hide_toolbar;
  std::function<uint32_t()> double_click_time;
  MouseHook* mouse_hook = nullptr;  // none: no mouse road
};
PickerManagerEnv default_picker_manager_env(MouseHook* hook);

inline constexpr size_t kMaxDisableApps = 100;

// The text picker's lasting state: the switch, the history flag, the start
// counter and the applications it is switched off in (always: process id 0;
// once: while that process lives).
class PickerManager {
 public:
  PickerManager(std::shared_ptr<PickerManagerImpl> impl,
                std::weak_ptr<PickerHandler> handler,
                std::unique_ptr<PickerStore> store,
                PickerManagerEnv env);
  ~PickerManager();

  ShellResult<void> start(webshell::App* app);
  // Takes back the mouse callback that start() added, so that a later
  // start does not leave two of them feeding every mouse message twice.
  void remove_mouse_callback();
  ShellResult<void> set_enable(bool enable);
  ShellResult<void> enable_app(const std::string& name);
  ShellResult<void> disable_app(bool once);
  void clear_disable_once_list();
  std::vector<AppInfo> disable_list();
  std::vector<AppInfo> disable_once_list();
  void emit_status(bool enable);
  void apply_model_app_list(const ShellResult<std::string>& result);
  void mouse_event(MouseMessage message, int32_t x, int32_t y);

  bool enabled() const { return enable_.load(); }
  bool enable_history() const { return enable_history_.load(); }
  uint32_t app_start_time() const { return app_start_time_.load(); }
  const std::shared_ptr<PickerManagerImpl>& impl() const { return impl_; }
  util::PoisonedLock<std::vector<AppInfo>>& disable_apps() {
    return disable_app_list_;
  }

 private:
  void save_status();
  void save_list();
  void emit_disable_list();
  ShellResult<void> hide_toolbar();
  bool alive(const AppInfo& app);
  void fill_icon(AppInfo& app);

  std::atomic<uint64_t> callback_id_{0};
  std::shared_ptr<PickerManagerImpl> impl_;
  std::weak_ptr<PickerHandler> handler_;
  std::unique_ptr<PickerStore> store_;
  PickerManagerEnv env_;
  util::PoisonedLock<std::vector<AppInfo>> disable_app_list_;
  std::atomic<uint32_t> app_start_time_{0};
  std::atomic<bool> enable_{false};
  std::atomic<bool> enable_history_{false};
};

}  // namespace tavelin::text_marker
