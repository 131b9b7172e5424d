// The registry of the shell's windows: who hears of a new window, which
// windows are open, and the clean-up when a window's page starts again or
// the window goes. Main thread, except where said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tavelin::window {

// Called with the label of every window the windows manager creates, after
// the window exists. Listeners are called in the order they were added.
using WindowCreatedListener = std::function<void(const std::string& label)>;
void add_window_created_listener(WindowCreatedListener listener);

// A window the windows manager created is open (calls the listeners). The
// library's performance service ("kPerformance" method 2) hears the open
// windows' labels and their count.
void register_window(const std::string& label);

// Removes `label` from the open windows, logs "perf_window_destroy, label:
// <label>, win_num: <open windows left>" and tells the performance service
// as register_window does.
void perf_window_destroy(const std::string& label);
// Tells the performance service the open windows again: a page finished
// loading, so its web process runs now and can be found.
void tell_open_windows();
// How many windows are open. Any thread.
size_t open_window_count();

// The page of `label` starts again or the window was destroyed: releases
// the view models its page made.
void on_window_reloaded_or_destroyed(const std::string& label);

// A destroyed window: tells every page with
// "bridge_api://tavelin_<label>_window_destroyed" (empty text payload).
void unregister_window(const std::string& label);

// One page-load step as the analytics event of kind 1 "page_load" with
// MV501..MV505 = page, url, step, errcode, errorMessage. `step` is
// "started", "finished" or "error". Any thread.
void report_event_page_load(const std::string& page,
                            const std::string& url,
                            const std::string& step,
                            int32_t errcode,
                            const std::string& error_message);

namespace testing {
void reset_window_registry();
}  // namespace testing

}  // namespace tavelin::window
