#include "text_marker/picker_delegate.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "bridge/picker_main_tasks.h"
#include "desktop/x11/cursor_image.h"
#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/xtest_keys.h"
#include "log/shell_log.h"
#include "text_marker/keyboard_listener.h"
#include "text_marker/marker_util.h"
#include "text_marker/picker_manager_impl.h"
#include "text_marker/utils.h"
#include "util/main_thread_work.h"
#include "util/task_runtime.h"
#include "window/windows_manager.h"

namespace tavelin::text_marker {
namespace picker_delegate_internal {
namespace {

constexpr char kLogFile[] = "text_marker/picker_delegate";

void log_at(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}
std::string lock_error() {
  return ShellError::LockFailed().Display();
}
const char* flag(bool value) {
  return value ? "true" : "false";
}

base::json::JsonValue app_list(const std::vector<AppInfo>& apps) {
  base::json::JsonValue list(base::json::kJsonArray);
  for (const AppInfo& app : apps) {
    base::json::JsonValue json;
    const std::string text = app.ToJsonText();
    if (json.ParseFromJson(text, text.size()) == base::json::kJsonParseOk)
      list.AddaJsonObject(std::move(json));
  }
  return list;
}

base::json::JsonValue status_event(uint64_t code,
                                   const std::string& message,
                                   bool enable,
                                   bool history,
                                   int32_t starts,
                                   base::json::JsonValue always,
                                   base::json::JsonValue once,
                                   bool accessibility) {
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("is_enable", enable);
  data.SetJsonObject("enabled_history", history);
  data.SetJsonObject("app_start_time", starts);
  data.SetJsonObject("block_app_list", std::move(always));
  data.SetJsonObject("block_once_app_list", std::move(once));
  data.SetJsonObject("is_open_accessibility", accessibility);
  base::json::JsonValue event(base::json::kJsonObject);
  event.SetJsonObject("code", code);
  event.SetJsonObject("message", message);
  event.SetJsonObject("data", std::move(data));
  return event;
}

class KeyForwarder : public KeyEventReceiver {
 public:
  explicit KeyForwarder(std::weak_ptr<PickerWindows> picker)
      : picker_(std::move(picker)) {}
  void do_notify_event(const std::string& event) override {
    if (auto picker = picker_.lock())
      picker->do_notify_event(event, std::nullopt);
  }

 private:
  std::weak_ptr<PickerWindows> picker_;
};

// The handle of the pending delayed display: its generation. A newer
// request moves it on, which aborts the older task.
util::PoisonedLock<uint64_t>& pending_bar_show() {
  static auto* slot = new util::PoisonedLock<uint64_t>(0);
  return *slot;
}

std::mutex& shower_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::function<void(const PickerPositionParams&)>& bar_shower() {
  static auto* shower = new std::function<void(const PickerPositionParams&)>();
  return *shower;
}

void show_bar(const PickerPositionParams& params) {
  std::function<void(const PickerPositionParams&)> shower;
  {
    std::lock_guard<std::mutex> lock(shower_mutex());
    shower = bar_shower();
  }
  if (shower) {
    shower(params);
    return;
  }
  (void)util::run_on_main_thread([params] {
    show_toolbar(params.select_rect, params.press_pos, params.release_pos);
  });
}

base::json::JsonValue note_answer(uint64_t code, base::json::JsonValue data) {
  base::json::JsonValue answer(base::json::kJsonObject);
  answer.SetJsonObject("code", code);
  answer.SetJsonObject("message", std::string());
  answer.SetJsonObject("data", std::move(data));
  return answer;
}

}  // namespace
}  // namespace picker_delegate_internal

DelegateLock& picker_delegate() {
  static DelegateLock* const lock = [] {
    auto* made = new DelegateLock();
    PickerDelegate& delegate = *made->lock_ignoring_poison();
    std::string why;
    std::optional<PickerWindows::Parts> parts =
        PickerWindows::open_parts("", &why);
    if (!parts) {
      picker_delegate_internal::log_at(
          log::kError, "text picker display unavailable: " + why);
      parts.emplace();
    }
    delegate.picker = PickerWindows::create(std::move(*parts),
                                            bridge::make_picker_main_tasks());
    delegate.key_receiver =
        std::make_shared<picker_delegate_internal::KeyForwarder>(
            delegate.picker);
    delegate.keyboard =
        std::make_unique<KeyboardListener>(delegate.key_receiver);
    delegate.picker->set_keyboard(delegate.keyboard.get());
    delegate.hook = std::make_unique<MouseHook>(make_x11_mouse_device(""));
    delegate.manager = std::make_unique<PickerManager>(
        delegate.picker->impl(), delegate.picker, make_web_store_picker_store(),
        default_picker_manager_env(delegate.hook.get()));
    return made;
  }();
  return *lock;
}

void init_text_picker(PickerDelegate& delegate, webshell::App* app) {
  if (delegate.initialized)
    return;
  ShellResult<void> started = delegate.manager->start(app);
  if (!started) {
    picker_delegate_internal::log_at(
        log::kError,
        "Failed to init text picker: " + started.error().Display());
    return;
  }
  delegate.picker->start_keyboard_listener();
  picker_delegate_internal::log_at(log::kInfo, "Text picker initialized");
  delegate.initialized = true;
}

void uninit_text_picker(PickerDelegate& delegate) {
  if (!delegate.initialized)
    return;
  delegate.picker->stop_keyboard_listener();
  delegate.manager->impl()->reset();
  delegate.manager->remove_mouse_callback();
  delegate.initialized = false;
  picker_delegate_internal::log_at(log::kInfo, "Text picker uninitialized");
}

bool picker_running(PickerDelegate& delegate) {
  return delegate.hook && delegate.hook->is_running();
}

ShellResult<void> start_text_picker(PickerDelegate& delegate) {
  if (!delegate.initialized)
    return ShellError::OperationFailed("text picker not inited!");
  if (picker_running(delegate)) {
    picker_delegate_internal::log_at(log::kWarn, "text picker is running");
    return {};
  }
  if (!delegate.hook)
    return ShellError::OperationFailed("text picker has no mouse");
  delegate.picker->resume_capture();
  (void)delegate.picker->install_keyboard_hook();
  ShellResult<void> started = delegate.hook->start();
  if (!started) {
    picker_delegate_internal::log_at(
        log::kError,
        "Failed to start text picker: " + started.error().Display());
    return started;
  }
  picker_delegate_internal::log_at(log::kInfo, "Text picker started");
  return {};
}

ShellResult<void> stop_text_picker(PickerDelegate& delegate) {
  if (!picker_running(delegate)) {
    picker_delegate_internal::log_at(
        log::kWarn, "Attempted to stop text picker that was not running");
    return ShellError::OperationFailed("text picker not running!");
  }
  // A capture in its waits ends them now, so the join below does not hold
  // the main thread for the length of a copy that never comes.
  delegate.picker->stop_capture();
  ShellResult<void> stopped = delegate.picker->stop(*delegate.hook);
  if (!stopped) {
    picker_delegate_internal::log_at(
        log::kError,
        "Failed to stop text picker: " + stopped.error().Display());
    return stopped;
  }
  return {};
}

bool selection_in_effect(DelegateLock& lock) {
  bool in_effect = false;
  if (auto guard = lock.lock()) {
    if (auto data = (*guard)->picker->impl()->picker_data().lock())
      in_effect = (*data)->submitted();
  }
  if (!in_effect)
    picker_delegate_internal::log_at(log::kInfo,
                                     "No selection in effect, need not show");
  return in_effect;
}

void select_text_startup(DelegateLock& lock, webshell::App* app) {
  picker_delegate_internal::log_at(
      log::kInfo, "Starting select text service initialization");
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to acquire PickerDelegate lock during startup: " +
                         picker_delegate_internal::lock_error());
    return;
  }
  PickerDelegate& delegate = **guard;
  if (picker_running(delegate)) {
    picker_delegate_internal::log_at(
        log::kWarn, "Select text service is already running, skipping startup");
    return;
  }
  picker_delegate_internal::log_at(log::kDebug,
                                   "Initializing select text service");
  init_text_picker(delegate, app);
  if (delegate.manager->enabled())
    (void)start_text_picker(delegate);
}

void select_text_shutdown(DelegateLock& lock) {
  picker_delegate_internal::log_at(
      log::kInfo, "Initiating select text service shutdown process");
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to acquire PickerDelegate lock during shutdown: " +
                         picker_delegate_internal::lock_error());
    return;
  }
  picker_delegate_internal::log_at(log::kDebug, "Stopping select text service");
  (void)stop_text_picker(**guard);
  uninit_text_picker(**guard);
  picker_delegate_internal::log_at(log::kInfo,
                                   "Select text service stopped successfully");
}

bool enable_select_text(DelegateLock& lock,
                        webshell::App* app,
                        bool is_global,
                        bool enable,
                        const std::string& application_name,
                        bool only_once) {
  picker_delegate_internal::log_at(
      log::kInfo,
      std::string("enable select text: is_global: ") +
          picker_delegate_internal::flag(is_global) +
          ", enable: " + picker_delegate_internal::flag(enable) +
          ", application_name: " + application_name +
          ", only_once: " + picker_delegate_internal::flag(only_once));
  auto guard = lock.lock();
  if (!guard) {
    if (!is_global)
      picker_delegate_internal::log_at(
          log::kError, "enable_select_text: lock PickerDelegate failed: " +
                           picker_delegate_internal::lock_error());
    return enable;
  }
  PickerDelegate& delegate = **guard;
  if (is_global && enable) {
    init_text_picker(delegate, app);
    if (delegate.manager->set_enable(true)) {
      delegate.manager->emit_status(true);
      (void)start_text_picker(delegate);
    }
  } else if (is_global) {
    if (delegate.manager->set_enable(false))
      delegate.manager->emit_status(false);
    (void)stop_text_picker(delegate);
    uninit_text_picker(delegate);
  } else if (enable && !application_name.empty()) {
    (void)delegate.manager->enable_app(application_name);
  } else if (!enable && application_name.empty()) {
    (void)delegate.manager->disable_app(only_once);
  }
  return enable;
}

base::json::JsonValue check_select_text_status(DelegateLock& lock,
                                               webshell::App* app) {
  picker_delegate_internal::log_at(log::kInfo, "Checking select text status");
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to lock PickerDelegate: " +
                         picker_delegate_internal::lock_error());
    return picker_delegate_internal::status_event(
        1, "Failed to lock PickerDelegate", false, false, 0,
        base::json::JsonValue(base::json::kJsonArray),
        base::json::JsonValue(base::json::kJsonArray), false);
  }
  PickerDelegate& delegate = **guard;
  init_text_picker(delegate, app);
  PickerManager& manager = *delegate.manager;
  const bool enable = manager.enabled();
  const bool history = manager.enable_history();
  const int32_t starts = static_cast<int32_t>(manager.app_start_time());
  base::json::JsonValue always =
      picker_delegate_internal::app_list(manager.disable_list());
  base::json::JsonValue once =
      picker_delegate_internal::app_list(manager.disable_once_list());
  base::json::JsonValue event = picker_delegate_internal::status_event(
      0, "", enable, history, starts, std::move(always), std::move(once), true);
  picker_delegate_internal::log_at(
      log::kInfo, "Select text status: enable " +
                      std::string(picker_delegate_internal::flag(enable)) +
                      ", history " + picker_delegate_internal::flag(history) +
                      ", starts " + std::to_string(starts));
  return event;
}

void notify_selected_text(DelegateLock& lock,
                          const base::json::JsonValue& data) {
  // The page's data carries the selected text; log lines are uploaded.
  picker_delegate_internal::log_at(
      log::kInfo, "notify_selected_text: " + mask_json_field(data, "text"));
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to acquire PickerDelegate lock: " +
                         picker_delegate_internal::lock_error());
    return;
  }
  (*guard)->picker->impl()->notify_event("picker_selected_text", data);
}

void select_text_page_ready(DelegateLock& lock) {
  picker_delegate_internal::log_at(log::kInfo, "select_text_page_ready");
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to lock PickerDelegate: " +
                         picker_delegate_internal::lock_error());
    return;
  }
  base::json::JsonValue value(base::json::kJsonObject);
  value.SetJsonObject("value", true);
  (*guard)->picker->impl()->notify_event("picker_page_ready", value);
}

void send_copy_action(DelegateLock& lock) {
  picker_delegate_internal::log_at(log::kDebug,
                                   "Preparing to send copy action");
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to acquire PickerDelegate lock: " +
                         picker_delegate_internal::lock_error());
    return;
  }
  ShellResult<bool> sent = (*guard)->picker->send_copy_action();
  if (!sent) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to send copy action: " + sent.error().Display());
    return;
  }
  picker_delegate_internal::log_at(log::kInfo,
                                   "Copy action executed successfully");
}

void show_picker_bar_window(DelegateLock& lock,
                            bool is_show,
                            const base::json::JsonValue& params) {
  // The parameters carry no text, only positions.
  picker_delegate_internal::log_at(
      log::kInfo, std::string("show picker bar: ") +
                      picker_delegate_internal::flag(is_show) + ", " +
                      params.ToCompactString());
  if (!is_show) {
    hide_toolbar(false);
    return;
  }
  if (!selection_in_effect(lock))
    return;
  std::optional<PickerPositionParams> read = read_position_params(params);
  if (!read) {
    picker_delegate_internal::log_at(
        log::kError, "show_picker_bar_window: params is invalid");
    return;
  }
  picker_delegate_internal::log_at(
      log::kInfo, "target time: " + std::to_string(read->target_time));
  auto slot = picker_delegate_internal::pending_bar_show().lock();
  if (!slot)
    return;
  const uint64_t generation = ++**slot;
  util::TaskRuntime* runtime = util::shell_runtime();
  if (!runtime)
    return;
  DelegateLock* delegate = &lock;
  PickerPositionParams captured = *read;
  runtime->PostDelayed(
      FROM_HERE,
      [delegate, generation, captured] {
        delayed_picker_step(*delegate, generation, captured);
      },
      std::chrono::milliseconds(
          std::min<uint64_t>(read->target_time, 60 * 1000)));
}

void delayed_picker_step(DelegateLock& lock,
                         uint64_t generation,
                         const PickerPositionParams& params) {
  {
    auto slot = picker_delegate_internal::pending_bar_show().lock();
    if (!slot || **slot != generation)
      return;  // replaced by a newer request
  }
  if (!selection_in_effect(lock))
    return;
  picker_delegate_internal::show_bar(params);
}

void show_picker_note_window(DelegateLock& lock, bool is_show, bool focus) {
  picker_delegate_internal::log_at(
      log::kInfo, std::string("show picker note window: is_show: ") +
                      picker_delegate_internal::flag(is_show) +
                      ", focus: " + picker_delegate_internal::flag(focus));
  if (!is_show) {
    hide_note_window(true, focus, false);
    return;
  }
  show_note_window(focus);
  if (focus)
    return;
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to acquire PickerDelegate lock: " +
                         picker_delegate_internal::lock_error());
    return;
  }
  (*guard)->picker->impl()->notify_event("picker_window_show", std::nullopt);
}

base::json::JsonValue adjust_note_position(
    DelegateLock& lock,
    webshell::App* app,
    bool is_show,
    const base::json::JsonValue& params) {
  picker_delegate_internal::log_at(
      log::kInfo, std::string("Adjusting launchbox position, show: ") +
                      picker_delegate_internal::flag(is_show));
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "Failed to lock PickerDelegate: " +
                         picker_delegate_internal::lock_error());
    return picker_delegate_internal::note_answer(
        1, base::json::JsonValue(base::json::kJsonObject));
  }
  PickerDelegate& delegate = **guard;
  init_text_picker(delegate, app);
  if (!is_show) {
    hide_note_window(false, false, false);
    return picker_delegate_internal::note_answer(
        0, base::json::JsonValue(base::json::kJsonObject));
  }
  bool above = false;
  if (auto data = delegate.picker->impl()->picker_data().lock()) {
    if (const auto& last = (*data)->last_selected()) {
      auto press = pos_of(*last, PickKind::kPress);
      auto release = pos_of(*last, PickKind::kRelease);
      above = press && release && press->y >= release->y;
    }
  }
  int placed = 2;
  std::optional<PickerPositionParams> read = read_position_params(params);
  if (!read) {
    if (window::window_by_label(kSysmenuLabel))
      placed = place_note(std::nullopt, above);
  } else {
    ShellResult<Point> bar =
        place_toolbar(read->select_rect, read->press_pos, read->release_pos);
    if (bar)
      placed = place_note(bar.value(), above);
  }
  base::json::JsonValue data(base::json::kJsonObject);
  data.SetJsonObject("grow", std::string(placed == 1 ? "up" : "down"));
  picker_delegate_internal::log_at(
      log::kInfo,
      "Adjusting launchbox position result: " + data.ToCompactString());
  return picker_delegate_internal::note_answer(0, std::move(data));
}

void clear_disable_once_app_list(DelegateLock& lock) {
  picker_delegate_internal::log_at(log::kInfo, "clear_disable_once_list");
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(
        log::kError, "clear_disable_once_list: lock PickerDelegate failed: " +
                         picker_delegate_internal::lock_error());
    return;
  }
  (*guard)->manager->clear_disable_once_list();
}

void open_accessibility_window(DelegateLock& lock) {
  auto guard = lock.lock();
  if (!guard) {
    picker_delegate_internal::log_at(log::kError,
                                     "Failed to lock PickerDelegate instance");
    return;
  }
  picker_delegate_internal::log_at(log::kInfo, "open accessibility window");
}

namespace testing {
void set_bar_shower(std::function<void(const PickerPositionParams&)> shower) {
  std::lock_guard<std::mutex> lock(picker_delegate_internal::shower_mutex());
  picker_delegate_internal::bar_shower() = std::move(shower);
}

void poison_delegate_lock(DelegateLock& lock) {
  try {
    auto guard = lock.lock_ignoring_poison();
    throw std::runtime_error("poisoned for a test");
  } catch (const std::runtime_error&) {
  }
}
}  // namespace testing

}  // namespace tavelin::text_marker
