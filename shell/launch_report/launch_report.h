// The launch report: one analytics record ("trace_web_chain") per start-up
// step with the time since the start, since the process was created, its
// validity and the step's own duration; and the event reports of a page's
// crash, of the launch with its link and of the resource-corruption alert.
// Any thread, except report_alert_exit_app (main thread).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavelin::launch_report {

// Marks the start of the process (first call only). The first thing the
// shell does.
void record_launch_start();

// Milliseconds since 1970 from the system clock; 0 before that.
uint64_t current_time_millis();

// Sends the launch-trace record of `step` with its own `value` while the
// launch report is on.
void report_launch_trace(const std::string& step, uint64_t value);

// Switches the launch report and tells the signpost model.
void set_launch_report_enabled(bool enabled);
bool launch_report_enabled();

// The first launch scene a page reports ends the launch report; later
// scenes do nothing.
void on_launch_scene(const std::string& scene_name);

// Subscribes to the signpost model's pause notification, after which every
// record is marked invalid.
void subscribe_launch_pause();

void report_event_webview_crash(const std::string& page,
                                const std::string& url);
// The launch with its arguments ("vyd_applaunched": the source of a
// "tavelin://launch" link's "from_source").
void report_applaunched(const std::vector<std::string>& arguments);

// Reports the corrupted content package, tells the user in a message box
// and ends the process with 0 once it is closed. Never returns.
[[noreturn]] void report_alert_exit_app();

namespace testing {
// The process's arguments as the report sees them (default: the real
// command line), the start time unset, the report on and not paused.
void set_process_arguments(std::vector<std::string> arguments);
void reset_launch_report();
bool paused();
}  // namespace testing

}  // namespace tavelin::launch_report
