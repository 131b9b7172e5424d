// Screen capture: every monitor covered by a full-screen capture window
// ("fullscreen-<i>" on "screen-shot.html") over a PNG picture of it, while
// a cursor-event thread keeps the keyboard focus on the capture window
// under the pointer.
//
// The pictures ("tavelin_screen_<i>.dat") live in the user's own temporary
// folder (0700), each file 0600, opened without following links. The
// cursor-event thread only reads the pointer, on an X connection of its
// own, and posts each position to the main thread, which does the window
// work: the toolkit is single-threaded.
//
// Page commands (main thread; each holds the capture state's lock while it
// works):
//   screen_capture_start {onData}   status 3 -> 0 -> 1: lists monitors and
//                                   windows, takes every monitor's picture,
//                                   opens or moves the capture windows and
//                                   sends each monitor's ScreenCaptureData
//                                   to the page callback `onData`; "busy"
//                                   in any other status
//   screen_capture_monitor {index}  takes that monitor's picture again;
//                                   answers its file
//   screen_capture_finish           status 1 -> 2 -> 3: the capture windows
//                                   go to "empty.html" and off the screen,
//                                   the pictures are removed
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appstate/app_state.h"
#include "bridge/shell_error.h"
#include "records/window_records.h"

namespace webshell {
class App;
class Window;
}  // namespace webshell

namespace tavelin::screen_capture {

inline constexpr char kCaptureLabelPrefix[] = "fullscreen-";
inline constexpr char kCapturePage[] = "screen-shot.html";
inline constexpr char kEmptyPage[] = "empty.html";

void register_screen_capture_commands(webshell::App& app,
                                      appstate::AppState& state);

void clear_capture_lists(appstate::ScreenCaptureState& state);

// Starts the cursor-event thread for the state's capture labels; a thread
// already there is stopped first.
void init_cursor_event(webshell::App& app, appstate::AppState& state);
// Stops it and waits for it to end (at most one 16 ms wait).
void uninit_cursor_event(appstate::AppState& state);

// Main thread. Positions and sizes in device pixels.
ShellResult<std::vector<appstate::MonitorRecord>> get_monitor_list();
// The top-level windows of the desktop, bottom to top ("z").
ShellResult<std::vector<records::CaptureWindowInfo>> get_window_list();
// The monitor's picture as PNG bytes.
ShellResult<std::vector<uint8_t>> capture_monitor_image(
    const appstate::MonitorRecord& monitor);

// The user's temporary folder joined with "tavelin_screen_<index>.dat".
ShellResult<std::string> capture_temp_file_path(uint32_t index);
// Creates the file (0600) or empties an existing one and writes `bytes`;
// refuses a link or anything but a plain file at `path`.
ShellResult<void> write_capture_file(const std::vector<uint8_t>& bytes,
                                     const std::string& path);

// page + "?" + query, or the page alone for an empty query.
std::string build_page_url(std::string_view page, std::string_view query);
// Loads that page of the content package in the window.
void navigate_window(webshell::Window& window,
                     std::string_view page,
                     std::string_view query);

// Main thread: gives the focus to the first capture window whose inner
// rectangle (device pixels, edges included) holds the point, unless it has
// it already.
void focus_capture_window_under_cursor(webshell::App& app,
                                       const std::vector<std::string>& labels,
                                       int32_t x,
                                       int32_t y);

}  // namespace tavelin::screen_capture
