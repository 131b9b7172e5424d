// What the start wires between the framework and the shell's services: the
// page-load and window handlers of every window, the deep-link hooks, and
// the set-up steps whose services are reached through one seam each.
#pragma once

#include <cstdint>
#include <string>

namespace webshell {
class App;
class Window;
struct PageLoadEvent;
struct WindowEvent;
}  // namespace webshell

namespace tavelin::appstate {
class AppState;
}

namespace tavelin::config {
class CommandAuthority;
}

namespace tavelin::startup {

// Window and page-load handlers; the deep links' hooks. Main thread, once.
void register_run_hooks(webshell::App& app, appstate::AppState& state);

// The operating system's version text ("6.1.0-18-amd64").
std::string os_version();

// Set-up steps of services that other parts of the shell provide.
void add_capabilities(config::CommandAuthority& authority);
// The shell's own update road: the update commands' checks and installs,
// and the periodic check.
void setup_updater(webshell::App& app, appstate::AppState& state);
void setup_system_tray(webshell::App& app, appstate::AppState& state);
void local_storage_migrate(webshell::App& app);

// The window policy, for every window: focus changes reach the library
// (kWindowState 1 and 2) and wake the content update for "main"; passing
// windows go when they lose the focus ("tray-menu" closes, a launch-box
// satellite hides, the small launch box and the unpinned note hide unless
// the focus stayed with them); close requests follow on_close_requested;
// a destroyed window leaves the registry.
void on_window_event(webshell::App& app,
                     appstate::AppState& state,
                     webshell::Window& window,
                     const webshell::WindowEvent& event);
void on_focus_changed(appstate::AppState& state,
                      webshell::Window& window,
                      bool focused);

// Each load step of each page is reported ("page_load"); the main page's
// first finished load shows the main window (unless an automatic start
// keeps it hidden) and every one hands over the pending launch links; a
// page whose web process ended is reloaded, at most four times within a
// minute of the previous crash across all windows.
void on_page_load(webshell::App& app,
                  appstate::AppState& state,
                  webshell::Window& window,
                  const webshell::PageLoadEvent& event);

// Closing "main" or "launchbox" hides the window; closing main while its
// page shows the login route also ends the application with 0.
void on_close_requested(webshell::App& app,
                        webshell::Window& window,
                        const webshell::WindowEvent& event);

// Puts the X11 property TAVELIN_MAIN_WND (type WINDOW, the main window's
// own id) on the main window; logs and does nothing on another display.
void set_main_window_property(webshell::App& app);

// What the launch-state report logs after "deeplink: " for an answer with
// `status`: "resp status: " with the code and its reason phrase ("200 OK",
// "404 Not Found"; the code alone when it has no standard phrase), or
// "resp err: failure " with the code when no answer came (0 or below).
std::string launch_state_outcome(int32_t status);

namespace testing {
// Forgets the crashes counted so far.
void reset_page_crash_count();
}  // namespace testing

}  // namespace tavelin::startup
