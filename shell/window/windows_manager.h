// The windows manager: the shell's windows by label, the main window's show
// logic, saved placement and the events each window's page receives.
//
// setup_windows_manager keeps the application and its state for the rest of
// the process; the other operations use them. They may be called from any
// thread: off the main thread they run there and wait for it
// (run_on_main_thread_and_wait, at most 2 s).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/shell_error.h"
#include "webshell/window.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::appstate {
class AppState;
}  // namespace tavelin::appstate

namespace tavelin::window {

inline constexpr char kMainWindowLabel[] = "main";
// The first page of the main window.
inline constexpr char kMainWindowPage[] = "chat.html";

// Installs the window registry and the window events on `app`, then creates
// the main window hidden on its first page (with the launch parameters
// "app_theme", "app_lang" and "system_lang") and hands the outcome of that
// creation to on_webview2_created. Logs "[trace] windows manager setup
// start" and "... end". Main thread, once, after the main loop started.
void setup_windows_manager(webshell::App& app, appstate::AppState& state);

// Shows and focuses "main". Before the main page's first finished load it
// only marks the window, which is then shown when that load finishes.
// LockFailed (logged "Failed to lock main window in show_and_focus_main")
// when the main window's flags cannot be locked; InitFailed before
// setup_windows_manager; NotFound when there is no main window.
ShellResult<void> show_and_focus_main(webshell::App& app);

// Hides the window labelled `label` when it exists (its placement is saved).
ShellResult<void> hide_window_by_label(webshell::App& app,
                                       const std::string& label);

// Keeps `options` under `label` and creates the window with them. A `url`
// without a scheme ("tray-menu.html") is a page of the content package; the
// launch parameters are added to it. A saved placement of the label wins
// over the options' position and size. Fails when the label is taken or the
// framework refuses the window.
ShellResult<void> add_window_option(const std::string& label,
                                    webshell::WindowOptions options);

// The window (or web view) labelled `label`; null when there is none or the
// windows manager is not set up.
std::shared_ptr<webshell::Window> window_by_label(const std::string& label);
// Every live window.
std::vector<std::shared_ptr<webshell::Window>> webview_windows();

// Starts the creation of the auxiliary windows on the shell's worker pool
// and returns at once: the text marker's tool bar ("sysmenu") and note
// window ("select-text-note"), hidden until placed. Made on first need
// rather than at start (hidden, their pages still hold memory in the web
// process for the whole session): the text marker asks for them when a
// selection may begin, at a mouse press, so that their pages load while the
// drag goes on. Each call looks for them on the worker pool and makes the
// missing ones; a call while that is under way adds nothing. Any thread.
void spawn_pre_create_windows(webshell::App& app);
// Their labels and options.
std::vector<std::pair<std::string, webshell::WindowOptions>>
pre_created_windows();

namespace testing {
// Forgets the application and state kept by setup_windows_manager and the
// registry's windows and listeners: a test's application goes away before
// the process does.
void reset_windows_manager();
}  // namespace testing

}  // namespace tavelin::window
