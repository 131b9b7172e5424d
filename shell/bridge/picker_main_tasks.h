// The text marker's main-thread work: the tool bar's and the pages' events
// of a selection round, the hide rules at a mouse press, and the text
// picker model's application list. The picker manager calls these from the
// select-text thread; each posts its work and returns at once. Built with
// the text marker, which owns the records it carries.
#pragma once

#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "text_marker/picker_manager_impl.h"

namespace tavelin::bridge {

inline constexpr char kPassTextEvent[] =
    "bridge_api://tavelin_sysmenu_passtext";
inline constexpr char kPickInAppEvent[] =
    "bridge_api://tavelin_picker_pick_in_app";
inline constexpr char kNoteMouseUpEvent[] = "bridge_api://tavelin_note_mouseup";
inline constexpr char kTextPickerModel[] = "kTextPicker";
// The token of the shell's own subscription to the model's event 1.
inline constexpr uint64_t kTextPickerConfigToken = 0x7465787470;

// The tool bar's payload for a selection.
base::json::JsonValue picker_selection_payload(
    const text_marker::PickerSelection& selection);

// The tasks themselves, run on the main thread.
void emit_picker_selection_event(const text_marker::PickerSelection& selection);
void emit_pick_in_app_event(bool has_press_app, int64_t hwnd, uint64_t pick_id);
void emit_note_mouseup_event(int64_t hwnd);
// `press_time` is the server time of the press the select-text thread
// reported (0 when unknown); a press older than the newest one a picker
// window already took is stale and changes nothing.
void apply_hide_rule_at(int32_t x,
                        int32_t y,
                        bool hide_flag,
                        bool only_outside,
                        uint32_t press_time = 0);
// A left, middle or right press the toolkit gave the window `label`, at
// (x, y) in device pixels on the screen, before its page sees it. In a
// picker window (the tool bar, its menus, the note) the hide rules run
// here, in order with what the page does on the click. The select-text
// thread's report of the same press reads the server on a connection of its
// own and may come after the page has already answered the click (shown
// the note, say); that report is then dropped. Other windows: nothing.
void apply_hide_rule_for_window_press(const std::string& label,
                                      unsigned button,
                                      int32_t x,
                                      int32_t y,
                                      uint32_t time);
void load_text_picker_config_on_main(
    const std::weak_ptr<text_marker::PickerManagerImpl>& picker);
void subscribe_text_picker_config_on_main(
    const std::weak_ptr<text_marker::PickerManagerImpl>& picker);
void unsubscribe_text_picker_config_on_main();

// Posts each of the above to the main thread; a refused post is dropped.
std::shared_ptr<text_marker::PickerMainTasks> make_picker_main_tasks();

}  // namespace tavelin::bridge
