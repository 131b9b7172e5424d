#include "text_marker/picker_windows.h"

#include <optional>
#include <thread>
#include <utility>

#include "desktop/x11/cursor_image.h"
#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/selection_client.h"
#include "desktop/x11/xtest_keys.h"
#include "keyboard_watch/keyboard_watch.h"
#include "log/shell_log.h"
#include "text_marker/automation_suite.h"
#include "text_marker/keyboard_listener.h"
#include "text_marker/marker_util.h"
#include "text_marker/mouse_hook.h"
#include "text_marker/picker_manager_impl.h"
#include "text_marker/utils.h"
#include "util/main_thread_work.h"

namespace tavelin::text_marker {
namespace {

using namespace std::chrono_literals;

}  // namespace

namespace picker_windows_internal {
namespace {

constexpr char kLogFile[] = "text_marker/picker_windows";

void info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}
void error(const std::string& message) {
  log::shell_log(log::kError, kLogFile, message);
}

std::string text_of(ClipboardError e) {
  return clipboard_error_text(e);
}

// The road's own errors carry their text alone; others show as usual.
std::string road_text(const ShellError& e) {
  return e.kind() == ShellError::Kind::kOperationFailed ? e.text()
                                                        : e.Display();
}

std::string yes_no(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// Puts `items` on the clipboard as its content after emptying it: `empty`
// empties it, `restore` offers the items again. An item that cannot be
// offered is left out with its line; the error is the clipboard's.
ShellResult<void> write_clipboard_items(const ClipboardRestore& write,
                                        const std::vector<ClipboardItem>& items,
                                        bool empty,
                                        bool restore) {
  info("restore clipboard param: " + yes_no(empty) + ", " + yes_no(restore));
  if (!empty && !restore)
    return {};
  std::vector<ClipboardItem> offered;
  if (restore) {
    for (const ClipboardItem& item : items) {
      if (item.target.empty()) {
        // Nothing to offer it under.
        info("handle is null! format: " + item.target);
        continue;
      }
      const bool whole_units =
          (item.format == 8 || item.format == 16 || item.format == 32) &&
          item.bytes.size() % static_cast<size_t>(item.format / 8) == 0;
      if (!whole_units) {
        log::shell_log(
            log::kWarn, kLogFile,
            "Failed to set clipboard data for format: " + item.target);
        continue;
      }
      offered.push_back(item);
    }
  }
  if (!write)
    return {};
  return write(std::move(offered));
}

namespace {

class Road {
 public:
  Road(const ClipboardRoadParts& parts, const ClipboardRoadTarget& target)
      : parts_(parts), target_(target) {}

  // Asks the keyboard listener under its lock; a poisoned lock answers no.
  template <typename Ask>
  bool listener(Ask ask) {
    if (!parts_.keyboard)
      return false;
    auto guard = parts_.keyboard->lock();
    return guard && **guard && ask(***guard);
  }
  bool ctrl_held() {
    if (parts_.keys && parts_.keys->ControlDown())
      return true;
    return listener([](KeyboardListener& k) { return k.is_ctrl_pressed(); });
  }
  bool user_copied() {
    return listener([](KeyboardListener& k) { return k.ctrl_c_pressed(); });
  }
  uint64_t seq() { return parts_.suite->sequence_number(); }

  // Our own stroke; `window` 0 leaves it where the focus is.
  ShellResult<void> copy(uint64_t window) {
    const bool held = parts_.keys->ControlDown();
    listener([](KeyboardListener& k) {
      k.set_verify_ctrl_state(4);
      return true;
    });
    info(held ? "copy start, in ctrl state" : "copy start, not in ctrl state");
    ShellResult<void> sent =
        do_copy(*parts_.keys, window, !target_.c_key, held);
    if (!sent) {
      error("copy error: " + road_text(sent.error()));
      return ShellError::OperationFailed(
          text_of(ClipboardError::kCopyClipboardError));
    }
    return sent;
  }
  void resend_user_copy() {
    if (!user_copied())
      return;
    info("re-send ctrl+c");
    (void)copy(0);
  }

  // The waits sleep on the stop signal: false once the picker stops.
  bool sleep(std::chrono::milliseconds d) {
    return parts_.waits ? parts_.waits->sleep_for(d)
                        : (std::this_thread::sleep_for(d), true);
  }

  ShellResult<std::string> copy_and_read() {
    std::optional<std::string> last_error;
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
      const uint64_t before = seq();
      if (ctrl_held())
        return ShellError::OperationFailed(
            text_of(ClipboardError::kCtrlAbortError));
      if (ShellResult<void> sent = copy(target_.window); !sent) {
        info("Copy operation failed (attempt " + std::to_string(attempt) +
             "), " + road_text(sent.error()));
        continue;
      }
      bool changed = false;
      for (int k = 0; k < kCopyChecks; ++k) {
        if (seq() != before) {
          changed = true;
          break;
        }
        if (!sleep(std::chrono::milliseconds((k + 1) * 10)))
          return ShellError::OperationFailed("capture stopped");
      }
      if (!changed && seq() != before)
        changed = true;
      if (!changed) {
        info("Copy operation failed (attempt " + std::to_string(attempt) +
             "), clipboard copy timeout");
        continue;
      }
      info("copy finish");
      auto wait = 50ms;
      for (int read = 1; read <= 5; ++read) {
        ClipboardGuard guard = parts_.suite->open_clipboard_with_retry();
        ShellResult<std::string> text =
            guard.opened()
                ? parts_.suite->read_clipboard_text(guard)
                : ShellResult<std::string>(ShellError::OperationFailed(
                      text_of(ClipboardError::kOpenClipboardError)));
        if (text) {
          ShellResult<std::vector<ClipboardItem>> items =
              parts_.suite->backup_clipboard(guard);
          if (items)
            copy_ = std::move(items).value();
          info("save_current_selected_data: " + std::to_string(copy_.size()));
          return trim_text(text.value());
        }
        if (ctrl_held())
          return ShellError::OperationFailed(
              text_of(ClipboardError::kCtrlAbortError));
        if (read == 5)
          break;
        wait *= 2;
        info("can not get clipboard text data, wait: " +
             std::to_string(wait.count()));
        if (!sleep(wait))
          return ShellError::OperationFailed("capture stopped");
      }
      last_error = text_of(ClipboardError::kRetryGetDataError);
      info("Failed to get clipboard text (attempt " + std::to_string(attempt) +
           "): " + *last_error);
    }
    return ShellError::OperationFailed(
        text_of(ClipboardError::kRetryGetDataError));
  }

  ClipboardRoadOutcome run() {
    info("fallback to get_text_by_clipboard");
    // X window ids are reused: a window that closed since the press may
    // now belong to another program, which must not get our keystroke.
    if (target_.window != 0 && parts_.windows &&
        parts_.windows->WindowPid(target_.window) != target_.pid) {
      info("press window gone or reused, no copy");
      return finish({});
    }
    info("start sequence number: " + std::to_string(seq()));
    if (ctrl_held())
      return read_failed(ClipboardError::kCtrlAbortError);
    std::optional<std::vector<ClipboardItem>> backup;
    uint64_t backup_seq = 0;
    for (int attempt = 0; attempt < 2 && !backup; ++attempt) {
      backup_seq = seq();
      ClipboardGuard guard = parts_.suite->open_clipboard_with_retry();
      ShellResult<std::vector<ClipboardItem>> read =
          guard.opened() ? parts_.suite->backup_clipboard(guard)
                         : ShellResult<std::vector<ClipboardItem>>(
                               ShellError::OperationFailed(text_of(
                                   ClipboardError::kOpenClipboardError)));
      if (read) {
        backup = std::move(read).value();
        break;
      }
      info("Failed to read clipboard: " + road_text(read.error()));
      if (guard.opened() && ctrl_held()) {
        resend_user_copy();
        return read_failed(ClipboardError::kCtrlAbortError);
      }
    }
    if (!backup)
      return read_failed(ClipboardError::kRetryReadError);
    if (ctrl_held()) {
      resend_user_copy();
      return read_failed(ClipboardError::kCtrlAbortError);
    }
    const uint64_t after_read = seq();
    info("backup clipboard succ, read sequence number: " +
         std::to_string(backup_seq));
    info("after read, sequence number: " + std::to_string(after_read));
    if (after_read != backup_seq) {
      info("clipboard data changed, abort");
      return finish({});
    }
    if (seq() != backup_seq) {
      info("before empty clipboard, seq changed: " + std::to_string(seq()));
      info("empty clipboard failed: " +
           text_of(ClipboardError::kEmptyClipboardError));
      if (ctrl_held()) {
        info("Ctrl key is pressed, abort");
        resend_user_copy();
      }
      return finish({});
    }
    parts_.suite->empty_clipboard();
    info("after empty, sequence number: " + std::to_string(seq()));

    std::string text;
    ShellResult<std::string> copied = copy_and_read();
    if (copied)
      text = std::move(copied).value();
    else
      info("copy into clipboard failed: " + road_text(copied.error()));

    info("after copy, sequence number: " + std::to_string(seq()));
    // The user's own copy during ours stays on the clipboard.
    const bool seen = user_copied();
    if (seen)
      info("ctrl+c pressed, do not restore");
    ShellResult<void> restored =
        write_clipboard_items(parts_.restore, *backup, !seen, !seen);
    if (!restored)
      error("Failed to restore clipboard: " + road_text(restored.error()));
    info("after restore, sequence number: " + std::to_string(seq()));
    if (!seen)
      resend_user_copy();
    return finish(std::move(text));
  }

 private:
  // A failure before the clipboard was touched.
  ClipboardRoadOutcome read_failed(ClipboardError kind) {
    info("Failed to read clipboard: " + text_of(kind));
    return finish({});
  }
  ClipboardRoadOutcome finish(std::string text) {
    if (text.empty()) {
      info("get_text_by_clipboard is empty");
      return {};
    }
    info("get_text_by_clipboard:" + mask_text(text));
    return {std::move(text), std::move(copy_)};
  }

  const ClipboardRoadParts& parts_;
  const ClipboardRoadTarget& target_;
  std::vector<ClipboardItem> copy_;
};

}  // namespace
}  // namespace picker_windows_internal

bool CaptureWaits::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void CaptureWaits::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void CaptureWaits::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
}

bool CaptureWaits::stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

std::string trim_text(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos)
    return {};
  const size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

ClipboardRoadOutcome clipboard_road(const ClipboardRoadParts& parts,
                                    const ClipboardRoadTarget& target) {
  return picker_windows_internal::Road(parts, target).run();
}

std::optional<PickerWindows::Parts> PickerWindows::open_parts(
    const std::string& display,
    std::string* why) {
  Parts parts;
  parts.windows = desktop::x11::EwmhWindows::Open(display, why);
  if (!parts.windows)
    return std::nullopt;
  parts.keys = desktop::x11::XTestKeys::Open(display, why);
  if (!parts.keys)
    return std::nullopt;
  parts.cursor = desktop::x11::CursorImage::Open(display, why);
  if (!parts.cursor)
    return std::nullopt;
  std::unique_ptr<desktop::x11::SelectionClient> client =
      desktop::x11::SelectionClient::Open(display, why);
  if (!client)
    return std::nullopt;
  parts.suite = std::make_unique<ClipboardSuite>(std::move(client));
  parts.restore = [](std::vector<ClipboardItem> items) {
    return restore_clipboard_on_main(std::move(items));
  };
  return parts;
}

PickerWindows::PickerWindows(Parts parts) : parts_(std::move(parts)) {}

std::shared_ptr<PickerWindows> PickerWindows::create(
    Parts parts,
    std::shared_ptr<PickerMainTasks> tasks) {
  std::shared_ptr<PickerWindows> self(new PickerWindows(std::move(parts)));
  self->impl_ = std::make_shared<PickerManagerImpl>(
      std::weak_ptr<PickerHandler>(self), std::move(tasks));
  return self;
}

bool PickerWindows::ctrl_held() {
  {
    std::lock_guard<std::mutex> lock(x_mutex_);
    if (parts_.keys && parts_.keys->ControlDown())
      return true;
  }
  auto keyboard = keyboard_.lock();
  return keyboard && **keyboard && (**keyboard)->is_ctrl_pressed();
}

void PickerWindows::prepare_thread() {
  (void)ensure_automation();
}

void PickerWindows::after_mouse_press() {
  auto keyboard = keyboard_.lock();
  if (!keyboard) {
    picker_windows_internal::info("Failed to acquire keyboard listener lock");
    return;
  }
  if (**keyboard)
    (**keyboard)->reset_key_states();
}

std::optional<std::string> PickerWindows::icon_path(const std::string&) {
  // The icon is read from the window when it is switched off (its
  // _NET_WM_ICON); an executable carries none on this desktop.
  return std::nullopt;
}

std::optional<AppInfo> PickerWindows::foreground_app() {
  std::lock_guard<std::mutex> lock(x_mutex_);
  if (!parts_.windows)
    return std::nullopt;
  const uint64_t window = parts_.windows->ForegroundWindow();
  if (window == 0)
    return std::nullopt;
  AppInfo app;
  app.process_id = parts_.windows->WindowPid(window);
  const std::string path =
      app.process_id ? get_process_path(app.process_id) : std::string();
  app.process_name = file_name_of(path);
  app.app_name = app.process_name;
  app.is_full_screen = parts_.windows->IsFullScreen(window);
  app.win_info.hwnd = static_cast<int64_t>(window);
  app.win_info.win_name = parts_.windows->WindowTitle(window);
  auto to_rect = [](const desktop::x11::WindowRect& r) {
    return records::Rect{static_cast<double>(r.x), static_cast<double>(r.y),
                         static_cast<double>(r.width),
                         static_cast<double>(r.height)};
  };
  if (auto frame = parts_.windows->FrameRect(window)) {
    app.win_info.win_rect = to_rect(*frame);
    app.win_info.window_frame = to_rect(*frame);
  }
  if (auto client = parts_.windows->ClientRect(window))
    app.win_info.client_rect = to_rect(*client);
  return app;
}

std::pair<bool, uint64_t> PickerWindows::cursor_handle() {
  std::lock_guard<std::mutex> lock(x_mutex_);
  desktop::x11::CursorInfo cursor;
  if (!parts_.cursor || !parts_.cursor->Current(&cursor))
    return {false, 0};
  return {true, cursor.serial};
}

bool PickerWindows::text_cursor_shown() {
  std::lock_guard<std::mutex> lock(x_mutex_);
  desktop::x11::CursorInfo cursor;
  return parts_.cursor && parts_.cursor->Current(&cursor) &&
         desktop::x11::is_ibeam_cursor_name(cursor.name);
}

void PickerWindows::set_window_shown(bool shown) {
  if (auto keyboard = keyboard_.lock(); keyboard && **keyboard)
    (**keyboard)->set_picker_window_shown(shown);
}

SelectedTextResult PickerWindows::get_selected_text(
    const SelectedTextRequest& request) {
  SelectedTextResult result;
  if (ctrl_held()) {
    picker_windows_internal::info("get_selected_text, ctrl pressed");
    result.status = GetTextStatus::kAbort;
    return result;
  }
  if (request.use_automation) {
    const Point point = request.point.value_or(Point{});
    const bool browser = impl_->in_list(request.app_name, "browser");
    uint32_t pid = 0;
    {
      std::lock_guard<std::mutex> lock(x_mutex_);
      const uint64_t window =
          request.window
              ? static_cast<uint64_t>(*request.window)
              : (parts_.windows ? parts_.windows->ForegroundWindow() : 0);
      if (parts_.windows && window)
        pid = parts_.windows->WindowPid(window);
    }
    ShellResult<AutomationSelection> read =
        get_selection_by_automation(point.x, point.y, browser, pid);
    if (!read) {
      picker_windows_internal::error("get_text_by_automation error:" +
                                     read.error().Display());
    } else if (read.value().plugin_enabled) {
      picker_windows_internal::info("plugin exist");
      result.url = read.value().url;
      result.method = GetTextMethod::kAutomation;
      result.status = GetTextStatus::kSuccess;
      return result;
    } else if (read.value().text.empty()) {
      picker_windows_internal::info("get_text_by_automation is empty");
    } else {
      AutomationSelection& found = read.value();
      picker_windows_internal::info(
          "get_text_by_automation:" + mask_text(found.text) +
          ", url:" + url_for_log(found.url.value_or("")));
      if (auto data = selected_data_.lock()) {
        (*data)->items = {text_to_clipboard_block(found.text)};
        (*data)->method = GetTextMethod::kAutomation;
      }
      result.text = std::move(found.text);
      result.rects = std::move(found.rects);
      result.url = std::move(found.url);
      result.method = GetTextMethod::kAutomation;
      result.status = GetTextStatus::kSuccess;
      return result;
    }
  }
  if (!request.text_cursor || ctrl_held() || request.in_self_app) {
    picker_windows_internal::info(
        std::string("get_selected_text cursor not match or ctrl pressed or "
                    "not enable clpicboard, text cursor: ") +
        (request.text_cursor ? "true" : "false") +
        ", in self app: " + (request.in_self_app ? "true" : "false"));
    result.status = GetTextStatus::kAbort;
    return result;
  }
  ClipboardRoadTarget target;
  if (auto guard = impl_->picker_data().lock()) {
    PickerData& data = **guard;
    if (!data.rounds().empty()) {
      if (auto press = app_of(data.rounds().front(), PickKind::kPress)) {
        target.window = static_cast<uint64_t>(press->win_info.hwnd);
        target.pid = press->process_id;
        target.c_key = impl_->in_list(press->app_name, "c_key");
      }
    }
  }
  ClipboardRoadOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(x_mutex_);
    ClipboardRoadParts road;
    road.suite = parts_.suite.get();
    road.keys = parts_.keys.get();
    road.windows = parts_.windows.get();
    road.keyboard = &keyboard_;
    road.restore = parts_.restore;
    road.waits = &waits_;
    outcome = clipboard_road(road, target);
  }
  if (!outcome.text.empty()) {
    if (auto data = selected_data_.lock()) {
      (*data)->items = std::move(outcome.copy);
      (*data)->method = GetTextMethod::kClipboard;
    } else {
      picker_windows_internal::error(
          "Failed to acquire lock on selected_data: " +
          ShellError::LockFailed().Display());
    }
  }
  result.text = std::move(outcome.text);
  result.method = GetTextMethod::kClipboard;
  result.status =
      result.text.empty() ? GetTextStatus::kFail : GetTextStatus::kSuccess;
  return result;
}

ShellResult<bool> PickerWindows::send_copy_action() {
  picker_windows_internal::info("send_copy_action");
  picker_windows_internal::info("write_selected_data_to_clipboard");
  if (auto data = selected_data_.lock()) {
    // Offered again as saved: a second "Copy" must not leave the user's
    // clipboard empty.
    if (!(*data)->items.empty()) {
      ShellResult<void> written =
          picker_windows_internal::write_clipboard_items(
              parts_.restore, (*data)->items, true, true);
      if (!written)
        picker_windows_internal::error("write selected data error: " +
                                       written.error().Display());
      else if ((*data)->method == GetTextMethod::kClipboard) {
        picker_windows_internal::info("do not need recopy");
        return true;
      }
    }
  } else {
    picker_windows_internal::error("Failed to lock selected_data: " +
                                   ShellError::LockFailed().Display());
  }
  std::optional<AppInfo> app;
  if (auto guard = impl_->picker_data().lock()) {
    if (auto& last = (*guard)->last_selected())
      app = app_of(*last, PickKind::kRelease);
  }
  if (!app)
    return ShellError::OperationFailed("Failed to send copy action");
  std::lock_guard<std::mutex> lock(x_mutex_);
  ShellResult<void> sent =
      do_copy(*parts_.keys, static_cast<uint64_t>(app->win_info.hwnd), false,
              parts_.keys->ControlDown());
  if (!sent)
    return sent.error();
  return true;
}

void PickerWindows::start_user_copy() {
  std::lock_guard<std::mutex> lock(x_mutex_);
  const bool held = parts_.keys && parts_.keys->ControlDown();
  if (auto keyboard = keyboard_.lock(); keyboard && **keyboard)
    (**keyboard)->set_verify_ctrl_state(4);
  picker_windows_internal::info(held ? "copy start, in ctrl state"
                                     : "copy start, not in ctrl state");
  if (!parts_.keys) {
    picker_windows_internal::error("copy error: no keyboard");
    return;
  }
  ShellResult<void> sent = do_copy(*parts_.keys, 0, false, held);
  if (!sent)
    picker_windows_internal::error("copy error: " + sent.error().Display());
}

static bool ctrl_c_round_checks(const PickDataItem& round,
                                bool check_status_and_method,
                                uint32_t now) {
  if (check_status_and_method) {
    if (round.status != 2 && round.status != 3) {
      picker_windows_internal::info("result not match: " +
                                    std::to_string(round.status));
      return false;
    }
    if (round.method != 2) {
      picker_windows_internal::info("mode not match: " +
                                    std::to_string(round.method));
      return false;
    }
  }
  if (auto released = time_of(round, PickKind::kRelease)) {
    const uint32_t since = now - *released;
    if (since > 1000) {
      picker_windows_internal::info("time not match: " + std::to_string(since));
      return false;
    }
  }
  return true;
}

void PickerWindows::on_user_ctrl_c() {
  std::optional<PickDataItem> newest;
  std::optional<PickDataItem> last;
  if (auto guard = impl_->picker_data().lock()) {
    newest = (*guard)->newest_finished_item();
    last = (*guard)->last_selected();
  }
  if (!newest || !last)
    return;
  bool copy = false;
  if (newest->id != last->id) {
    auto a = app_of(*newest, PickKind::kPress);
    auto b = app_of(*last, PickKind::kPress);
    if (a && b && a->win_info.hwnd == b->win_info.hwnd) {
      picker_windows_internal::info("is same window: " +
                                    std::to_string(a->win_info.hwnd));
      copy = ctrl_c_round_checks(*newest, false, now_millis32());
    }
  } else {
    copy = ctrl_c_round_checks(*newest, true, now_millis32());
  }
  if (copy)
    start_user_copy();
}

void PickerWindows::do_notify_event(
    const std::string& name,
    const std::optional<base::json::JsonValue>&) {
  picker_windows_internal::info("do_notify_event: " + name);
  if (name == "picker_window_show") {
    set_window_shown(true);
  } else if (name == "picker_key_pressed") {
    bool shown = false;
    if (auto keyboard = keyboard_.lock(); keyboard && **keyboard) {
      shown = (**keyboard)->picker_window_shown();
      if (shown)
        (**keyboard)->set_picker_window_shown(false);
    }
    if (shown) {
      if (!impl_->app_handle_or_none().value_or(nullptr)) {
        picker_windows_internal::info("app handle is not available");
        return;
      }
      // The key event arrives on the main thread; the hiding runs after it.
      (void)util::run_on_main_thread([] {
        if (toolbar_visible() || note_window_visible()) {
          hide_toolbar(true);
          hide_note_window(false, false, true);
        } else {
          picker_windows_internal::info(
              "picker bar or note window is not visible");
        }
      });
    }
  } else if (name == "picker_ctrl_c_key_pressed") {
    on_user_ctrl_c();
  }
}

ShellResult<void> PickerWindows::install_keyboard_hook() {
  std::optional<AppHandle> app;
  if (auto guard = impl_->picker_context().lock()) {
    app = **guard;
  } else {
    picker_windows_internal::error("PickerContext is None");
    picker_windows_internal::error("init keyboard hook failed");
    return {};
  }
  if (!app || !*app)
    return {};
  // Installed from the main thread, where its events are then delivered.
  (void)util::run_on_main_thread_and_wait<void>(
      [] {
        if (auto hooks = WindowsHooks::instance().lock()) {
          (*hooks)->init();
          picker_windows_internal::info("Keyboard hook initialized");
        } else {
          picker_windows_internal::error("Failed to lock WindowsHooks: " +
                                         ShellError::LockFailed().Display());
        }
      },
      std::chrono::milliseconds(100));
  return {};
}

void PickerWindows::start_keyboard_listener() {
  auto keyboard = keyboard_.lock();
  if (!keyboard) {
    picker_windows_internal::info("Failed to acquire keyboard listener lock");
    return;
  }
  if (**keyboard)
    (void)(**keyboard)->start();
}

void PickerWindows::stop_keyboard_listener() {
  auto keyboard = keyboard_.lock();
  if (!keyboard) {
    picker_windows_internal::info("Failed to acquire keyboard listener lock");
    return;
  }
  if (**keyboard)
    (**keyboard)->stop();
}

ShellResult<void> PickerWindows::stop(MouseHook& hook) {
  if (ShellResult<void> ended = hook.stop(); !ended) {
    picker_windows_internal::error("stop manager failed");
  } else {
    // The tool bar stays made for the next start; a stopped picker only
    // takes it off the screen.
    (void)util::run_on_main_thread([] { hide_toolbar(false); });
  }
  // The keyboard hook goes whatever the thread's stop said.
  return remove_keyboard_hook();
}

ShellResult<void> PickerWindows::remove_keyboard_hook() {
  auto hooks = WindowsHooks::instance().lock();
  if (!hooks) {
    picker_windows_internal::error("Failed to lock WindowsHooks: " +
                                   ShellError::LockFailed().Display());
    return ShellError::OperationFailed("lock impl error");
  }
  (*hooks)->uninit();
  return {};
}

}  // namespace tavelin::text_marker
