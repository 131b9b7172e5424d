// The page commands the windows manager brings:
//   report_event_page_load {page, url, step, errcode, errorMessage}
//   signpost_begin_event, signpost_end_event {category, name, code}
//   screen_capture_start, screen_capture_monitor, screen_capture_finish
//     (screen_capture/screen_capture.h)
// Names already taken keep their handlers. Main thread.
#pragma once

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::appstate {
class AppState;
}  // namespace tavelin::appstate

namespace tavelin::window {

void register_window_commands(webshell::App& app, appstate::AppState& state);

}  // namespace tavelin::window
