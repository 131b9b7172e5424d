/*
 * Removes outdated version folders of an installation and logs the outcome. The posting function
 * finds the running program's path and hands it to a worker, which runs the tidy-up that tests can
 * also call directly.
 */
#include "update_tasks/version_tidy.h"

#include <filesystem>
#include <optional>

#include "base/location.h"
#include "log/shell_log.h"
#include "util/task_runtime.h"

namespace tavelin::update_tasks {
namespace {

constexpr char kUpdaterLog[] = "updater";

}  // namespace

app_update::TidyResult tidy_installed_versions(const std::string& exe_path) {
  const std::optional<std::string> root = app_update::FindInstallRoot(exe_path);
  if (!root)
    return {};
  // The running version is the folder the executable lies in, whatever
  // "current" says by now: an install may have switched it already.
  const std::string running =
      std::filesystem::path(exe_path).parent_path().parent_path().filename();
  // For /opt/versions/2.0.0/bin/tavelin the two parent steps end at the version folder, so
  // `running` is "2.0.0".
  app_update::TidyResult tidy = app_update::RemoveOlderVersions(*root, running);
  if (tidy.busy) {
    log::shell_log(log::kInfo, kUpdaterLog,
                   "older versions kept: an install is under way");
  }
  for (const std::string& name : tidy.removed) {
    log::shell_log(log::kInfo, kUpdaterLog,
                   "removed the older version " + name);
  }
  for (const std::string& failure : tidy.failed) {
    log::shell_log(log::kError, kUpdaterLog,
                   "could not remove the older version " + failure +
                       "; the next start tries again");
  }
  return tidy;
}

void post_installed_versions_tidy() {
  std::error_code ec;
  // The kernel gives the path with links resolved, so a start through "current" still names the
  // real version folder. On an error the tidy-up is skipped.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty())
    return;
  if (util::TaskRuntime* runtime = util::shell_runtime()) {
    // The task owns the path, since this function returns before it runs.
    runtime->Post(FROM_HERE, [exe = std::move(exe)] {
      (void)tidy_installed_versions(exe);
    });
  }
}

}  // namespace tavelin::update_tasks
