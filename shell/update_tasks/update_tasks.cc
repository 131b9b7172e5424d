#include "update_tasks/update_tasks.h"

#include <mutex>
#include <utility>

#include "log/shell_log.h"

namespace tavelin::update_tasks {
namespace {

constexpr char kLogFile[] = "update_tasks/update_tasks";
constexpr char kNotBuilt[] = "not built yet";

std::mutex g_mutex;
UpdaterSeam& Seam() {
  static auto* seam = new UpdaterSeam();
  return *seam;
}

UpdaterSeam CurrentSeam() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Seam();
}

std::optional<std::string> Check(webshell::App& app, bool install) {
  UpdaterSeam seam = CurrentSeam();
  if (!seam.check_update_by_plugin)
    return std::string(kNotBuilt);
  return seam.check_update_by_plugin(app, install);
}

}  // namespace

void set_updater_seam(UpdaterSeam seam) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Seam() = std::move(seam);
}

void run_check_update_task(webshell::App& app) {
  if (std::optional<std::string> error = Check(app, false)) {
    log::shell_log(log::kError, kLogFile, "check update failed: " + *error);
    return;
  }
  log::shell_log(log::kInfo, kLogFile, "check update finished");
}

void run_execute_update_task(webshell::App& app) {
  std::optional<std::string> error = Check(app, true);
  if (!error) {
    log::shell_log(log::kInfo, kLogFile, "execute update finished");
    return;
  }
  UpdaterSeam seam = CurrentSeam();
  if (!seam.notify_upgrade_failed) {
    log::shell_log(
        log::kError, kLogFile,
        std::string("notify_upgrade_failed ") + kNotBuilt + ": " + *error);
    return;
  }
  seam.notify_upgrade_failed(*error);
}

}  // namespace tavelin::update_tasks
