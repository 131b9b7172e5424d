// The bodies of the update commands and of the tasks they start: the shell
// updater's own check, without and with installation, reported in the log or
// to the pages, and the answers sent to the update model. The shell's own
// road comes in through one seam; until it is set, every check fails with
// the logged text "not built yet".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::update_tasks {

using Canceled = std::function<bool()>;

// Why the shell's own check or installation failed: the text the pages are
// shown, and the diagnostic form (the error's kind and text) that the log
// gets.
struct CheckFailure {
  // A failure known by one text only (both forms are that text).
  CheckFailure(std::string text) : text(text), debug(std::move(text)) {}
  CheckFailure(std::string text, std::string debug)
      : text(std::move(text)), debug(std::move(debug)) {}
  std::string text;
  std::string debug;
};

struct UpdaterSeam {
  // The shell's own check (and, with `install`, the installation): the
  // failure, or none on success. `canceled` is polled while requests run.
  std::function<std::optional<CheckFailure>(webshell::App& app,
                                            bool install,
                                            const Canceled& canceled)>
      check_update_by_plugin;
  // Sends "bridge_api://tavelin_upgrade_failed_event" with the text to all
  // pages.
  std::function<void(const std::string& error)> notify_upgrade_failed;
  // Tells the pages that the check they asked for failed, and why.
  std::function<void(const std::string& error)> notify_check_failed;
};

// Replaces the seam (the updater sets it once at start).
void set_updater_seam(UpdaterSeam seam);

// Logs "check update finished", or "check update failed: " + the error's
// diagnostic form; the pages hear its text as well: a page asked for this
// check and waits for its end, found, none or failed. Both lines belong to
// the updater's log source "updater".
void run_check_update_task(webshell::App& app);
// Logs "execute update finished", or tells the pages of the failure.
void run_execute_update_task(webshell::App& app, const Canceled& canceled = {});

// The page commands (main thread). `check_update`: one check on the road
// current now. `execute_update`: the user accepted; a second one while an
// install runs is refused with "an update is already being installed".
// `cancel_execute_update`: the user declined; a running install task is
// aborted.
void check_update_command(webshell::App& app, int32_t from_where);
void execute_update_command(webshell::App& app);
void cancel_execute_update_command(webshell::App& app);

// Reports the answer and sends {"confirmation"} to the update model
// ("kUpdate" method 4) from the main thread.
void post_update_confirmation(webshell::App& app, bool confirmation);

// The user quits (main thread): the application's orderly exit with code 0.
void exit_app_command(webshell::App& app);
// The user quits to fetch the application anew: the download page
// (get_cgi_web_host("/download")) is opened in the default browser, then,
// whether that worked or not, the application leaves with code 0 after
// kExitAfterOpenDelayMs (the calling thread waits it out, so that the browser
// is on its way before the windows go).
inline constexpr int kExitAfterOpenDelayMs = 500;
void exit_app_with_operation_command(webshell::App& app);

// After the update model installed a version: asks the library to start
// the running program again, then leaves through the application's orderly
// exit with code 0 (windows closed, stores flushed), never at once.
void restart_app(webshell::App& app);

}  // namespace tavelin::update_tasks
