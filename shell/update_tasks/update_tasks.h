// The bodies of the tasks that the update commands start: the shell
// updater's plugin-driven check, without and with installation, reported in
// the log or to the pages. The updater comes in through one seam; until it
// is set, every check fails with the logged text "not built yet".
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::update_tasks {

struct UpdaterSeam {
  // The plugin-driven check (and, with `install`, the installation): the
  // error's display text, or none on success.
  std::function<std::optional<std::string>(webshell::App& app, bool install)>
      check_update_by_plugin;
  // Sends "bridge_api://tavelin_upgrade_failed_event" with the text to all
  // pages.
  std::function<void(const std::string& error)> notify_upgrade_failed;
};

// Replaces the seam (the updater sets it once at start).
void set_updater_seam(UpdaterSeam seam);

// Logs "check update finished", or "check update failed: " + the error.
void run_check_update_task(webshell::App& app);
// Logs "execute update finished", or tells the pages of the failure.
void run_execute_update_task(webshell::App& app);

}  // namespace tavelin::update_tasks
