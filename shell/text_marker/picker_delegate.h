// The text marker's entry for the pages: the one picker of the process,
// its life cycle (initialise, start, stop, uninitialise) and the bodies of
// the page commands. Every command takes the delegate lock first; the
// picker's own locks come after it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"
#include "text_marker/keyboard_listener.h"
#include "text_marker/mouse_hook.h"
#include "text_marker/picker_define.h"
#include "text_marker/picker_manager.h"
#include "text_marker/picker_windows.h"
#include "util/poisoned_lock.h"

namespace tavelin::text_marker {

struct PickerDelegate {
  std::shared_ptr<PickerWindows> picker;
  std::unique_ptr<PickerManager> manager;
  std::unique_ptr<MouseHook> hook;  // none: the select-text thread never runs
  std::unique_ptr<KeyboardListener> keyboard;
  // Hands the keyboard listener's events to `picker`.
  std::shared_ptr<KeyEventReceiver> key_receiver;
  bool initialized = false;
};
using DelegateLock = util::PoisonedLock<PickerDelegate>;

// The process's delegate, made on first use and never destroyed (threads
// of the picker may still run while the process exits).
DelegateLock& picker_delegate();

// With the delegate lock held.
void init_text_picker(PickerDelegate& delegate, webshell::App* app);
void uninit_text_picker(PickerDelegate& delegate);
ShellResult<void> start_text_picker(PickerDelegate& delegate);
ShellResult<void> stop_text_picker(PickerDelegate& delegate);
bool picker_running(PickerDelegate& delegate);

// Takes the lock itself: false, with its log line, when the lock or the
// picker data cannot be read (a failure is no showable selection).
bool selection_in_effect(DelegateLock& lock);

// The page commands' bodies.
void select_text_startup(DelegateLock& lock, webshell::App* app);
void select_text_shutdown(DelegateLock& lock);
bool enable_select_text(DelegateLock& lock,
                        webshell::App* app,
                        bool is_global,
                        bool enable,
                        const std::string& application_name,
                        bool only_once);
base::json::JsonValue check_select_text_status(DelegateLock& lock,
                                               webshell::App* app);
void notify_selected_text(DelegateLock& lock,
                          const base::json::JsonValue& data);
void select_text_page_ready(DelegateLock& lock);
void send_copy_action(DelegateLock& lock);
// Main thread. A true `is_show` with a selection in effect starts the
// delayed display, which replaces any display still pending.
void show_picker_bar_window(DelegateLock& lock,
                            bool is_show,
                            const base::json::JsonValue& params);
void show_picker_note_window(DelegateLock& lock, bool is_show, bool focus);
// {"code", "message", "data": {"grow": "up" | "down"}}.
base::json::JsonValue adjust_note_position(DelegateLock& lock,
                                           webshell::App* app,
                                           bool is_show,
                                           const base::json::JsonValue& params);

// The delayed display: after `delay_ms`, unless a newer request replaced
// it (`generation` no longer current), shows the tool bar when the
// selection is still in effect. Runs on the shell's task runtime.
void delayed_picker_step(DelegateLock& lock,
                         uint64_t generation,
                         const PickerPositionParams& params);
void clear_disable_once_app_list(DelegateLock& lock);
void open_accessibility_window(DelegateLock& lock);

namespace testing {
// Replaces how the delayed display shows the tool bar (null: the window).
void set_bar_shower(std::function<void(const PickerPositionParams&)> shower);
// Leaves `lock` poisoned, as a holder that ended by an exception does.
void poison_delegate_lock(DelegateLock& lock);
}  // namespace testing

}  // namespace tavelin::text_marker
