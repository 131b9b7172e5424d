// The clipboard road of a capture: the user's clipboard saved, the copy
// stroke sent to the selection's window, the application's copy read and
// kept, and the user's clipboard put back. Runs on the select-text thread;
// its waits end early when the picker stops, so a stop never waits for a
// copy that does not come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "text_marker/clipboard_suite.h"
#include "util/poisoned_lock.h"

namespace desktop::x11 {
class EwmhWindows;
class XTestKeys;
}  // namespace desktop::x11

namespace tavelin::text_marker {

class KeyboardListener;

// The sleeps of a capture; stop() wakes every sleeper at once and makes
// later sleeps return at once until resume().
class CaptureWaits {
 public:
  // False when stopped (before or during the sleep).
  bool sleep_for(std::chrono::milliseconds duration);
  void stop();
  void resume();
  bool stopped();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// Makes the clipboard hold exactly `items` (none: no content); the error
// says why the clipboard could not be taken.
using ClipboardRestore =
    std::function<ShellResult<void>(std::vector<ClipboardItem>)>;

struct ClipboardRoadParts {
  ClipboardSuite* suite = nullptr;
  desktop::x11::XTestKeys* keys = nullptr;
  desktop::x11::EwmhWindows* windows = nullptr;
  // None: only the key state counts.
  util::PoisonedLock<KeyboardListener*>* keyboard = nullptr;
  // Puts saved targets back as the clipboard's content (the main thread
  // owns the restored clipboard).
  ClipboardRestore restore;
  CaptureWaits* waits = nullptr;
};

struct ClipboardRoadTarget {
  uint64_t window = 0;  // 0: the stroke goes where the focus is
  uint32_t pid = 0;     // the process the window belonged to at the press
  bool c_key = false;   // Ctrl+C; otherwise Ctrl+Insert
};

struct ClipboardRoadOutcome {
  std::string text;                 // trimmed; empty after any failure
  std::vector<ClipboardItem> copy;  // every target of the application's copy
};

// The copy checks: the sleep after check k (from 0) is (k + 1) × 10 ms.
inline constexpr int kCopyChecks = 12;
inline constexpr int kCopyAttempts = 2;

ClipboardRoadOutcome clipboard_road(const ClipboardRoadParts& parts,
                                    const ClipboardRoadTarget& target);

// Leading and trailing white space removed.
std::string trim_text(const std::string& text);

namespace picker_windows_internal {
// The saved items back on the clipboard through `write`: `empty` empties
// it, `restore` offers the items (each that can be offered).
ShellResult<void> write_clipboard_items(const ClipboardRestore& write,
                                        const std::vector<ClipboardItem>& items,
                                        bool empty,
                                        bool restore);
}  // namespace picker_windows_internal

}  // namespace tavelin::text_marker

#include <memory>
#include <optional>

#include "text_marker/picker_manager.h"
#include "util/poisoned_lock.h"

namespace desktop::x11 {
class CursorImage;
}  // namespace desktop::x11

namespace tavelin::text_marker {

class PickerManagerImpl;
class PickerMainTasks;
class MouseHook;

// The clipboard content of the last selection, kept as bytes so that every
// "Copy" offers the same targets again.
struct PickerSelectedData {
  std::vector<ClipboardItem> items;
  std::optional<GetTextMethod> method;
};

// The desktop side of the text picker: what the manager asks through
// PickerHandler, read over X connections of its own.
class PickerWindows : public PickerHandler,
                      public std::enable_shared_from_this<PickerWindows> {
 public:
  struct Parts {
    std::unique_ptr<desktop::x11::EwmhWindows> windows;
    std::unique_ptr<desktop::x11::XTestKeys> keys;
    std::unique_ptr<desktop::x11::CursorImage> cursor;
    std::unique_ptr<ClipboardSuite> suite;
    ClipboardRestore restore;
  };
  // "" for $DISPLAY; nothing when the display cannot be opened.
  static std::optional<Parts> open_parts(const std::string& display,
                                         std::string* error);
  // The impl is made here with a weak handler back to this object.
  static std::shared_ptr<PickerWindows> create(
      Parts parts,
      std::shared_ptr<PickerMainTasks> tasks);

  void prepare_thread() override;
  void uninit_thread() override {}
  void after_mouse_press() override;
  std::optional<std::string> icon_path(const std::string& name) override;
  std::optional<AppInfo> foreground_app() override;
  std::pair<bool, uint64_t> cursor_handle() override;
  SelectedTextResult get_selected_text(
      const SelectedTextRequest& request) override;
  bool text_cursor_shown() override;
  void on_submit() override {}
  void set_window_shown(bool shown) override;
  void do_notify_event(
      const std::string& name,
      const std::optional<base::json::JsonValue>& value) override;

  ShellResult<bool> send_copy_action();
  // Ends the capture's waits now (a stop during a capture must not hold the
  // main thread); resume() before the next start.
  void stop_capture() { waits_.stop(); }
  void resume_capture() { waits_.resume(); }

  // The keyboard watch, installed on the main thread while the picker runs.
  ShellResult<void> install_keyboard_hook();
  ShellResult<void> remove_keyboard_hook();

  void set_keyboard(KeyboardListener* keyboard) {
    *keyboard_.lock_ignoring_poison() = keyboard;
  }
  // The keyboard listener's start and stop, under its lock.
  void start_keyboard_listener();
  void stop_keyboard_listener();
  // Stops the select-text thread of `hook`, then removes the keyboard hook;
  // the error is the hook removal's.
  ShellResult<void> stop(MouseHook& hook);
  util::PoisonedLock<KeyboardListener*>& keyboard_listener() {
    return keyboard_;
  }
  const std::shared_ptr<PickerManagerImpl>& impl() const { return impl_; }
  util::PoisonedLock<PickerSelectedData>& selected_data() {
    return selected_data_;
  }

 private:
  explicit PickerWindows(Parts parts);
  bool ctrl_held();
  // The user's Ctrl+C after a clipboard-road selection: copied again, so
  // that the restored clipboard does not keep the user's copy from them.
  void on_user_ctrl_c();
  void start_user_copy();

  std::mutex x_mutex_;  // the X connections are used one call at a time
  Parts parts_;
  std::shared_ptr<PickerManagerImpl> impl_;
  util::PoisonedLock<KeyboardListener*> keyboard_{nullptr};
  util::PoisonedLock<PickerSelectedData> selected_data_;
  CaptureWaits waits_;
};

}  // namespace tavelin::text_marker
