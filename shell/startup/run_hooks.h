// What the start wires between the framework and the shell's services: the
// page-load and window handlers of every window, the deep-link hooks, and
// the set-up steps whose services are reached through one seam each.
#pragma once

#include <string>

namespace webshell {
class App;
}

namespace tavelin::appstate {
class AppState;
}

namespace tavelin::startup {

// Window and page-load handlers; the deep links' hooks. Main thread, once.
void register_run_hooks(webshell::App& app, appstate::AppState& state);

// The operating system's version text ("6.1.0-18-amd64").
std::string os_version();

// Set-up steps of services that other parts of the shell provide.
void add_capabilities(webshell::App& app);
void setup_updater(webshell::App& app);
void setup_system_tray(webshell::App& app);
void local_storage_migrate(webshell::App& app);

// Puts the X11 property TAVELIN_MAIN_WND (type WINDOW, the main window's
// own id) on the main window; logs and does nothing on another display.
void set_main_window_property(webshell::App& app);

}  // namespace tavelin::startup
