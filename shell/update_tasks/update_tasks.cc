/*
 * Carries out the page commands for updating and leaving the application, on one of two roads: the
 * update model, called through the bridge, or the shell's own updater, reached through a
 * replaceable seam. UpdaterState's flags pick the road at the moment of each command. Model calls
 * are posted to the main thread, while the shell's own checks and installs run on the shell
 * runtime. A running install shares an InstallTask with the commands: `aborted` carries a cancel
 * into it and `done` marks its end. The seam has to be filled before a check of the shell's own
 * can succeed.
 */
#include "update_tasks/update_tasks.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge/biz_model.h"
#include "bridge/mod.h"
#include "log/shell_log.h"
#include "update_tasks/updater_state.h"
#include "util/task_runtime.h"
#include "util/util_http.h"
#include "webshell/app.h"

namespace tavelin::update_tasks {
namespace update_tasks_internal {
namespace {

constexpr char kLogFile[] = "update_tasks/update_tasks";
constexpr char kUpdaterLog[] = "updater";
constexpr char kNotBuilt[] = "not built yet";

// Guards the object that Seam() returns; Seam() takes no lock itself, so its callers must hold
// this one.
std::mutex g_mutex;
UpdaterSeam& Seam() {
  // Allocated once and never destroyed, so a task still running while the process tears down its
  // statics finds it intact.
  static auto* seam = new UpdaterSeam();
  return *seam;
}

UpdaterSeam CurrentSeam() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Hands out a copy, so the lock is free again before a hook runs. A check can take long, and
  // holding the lock through it would block other users of the seam.
  return Seam();
}

std::optional<CheckFailure> Check(webshell::App& app,
                                  bool install,
                                  const Canceled& canceled) {
  UpdaterSeam seam = CurrentSeam();
  // Calling an empty std::function throws, so an unset hook is turned into an ordinary failure
  // that callers handle like any other.
  if (!seam.check_update_by_plugin)
    return CheckFailure(kNotBuilt);
  return seam.check_update_by_plugin(app, install, canceled);
}

void NotifyFailed(const std::string& error) {
  UpdaterSeam seam = CurrentSeam();
  // With no hook to reach the pages, the error text goes into the log so that it is not lost.
  if (!seam.notify_upgrade_failed) {
    log::shell_log(
        log::kError, kLogFile,
        std::string("notify_upgrade_failed ") + kNotBuilt + ": " + error);
    return;
  }
  seam.notify_upgrade_failed(error);
}

void Report(std::string_view code, bridge::AnalyticsParams params) {
  bridge::report_analytics_event_on_main(code, std::move(params));
}

}  // namespace
}  // namespace update_tasks_internal

void set_updater_seam(UpdaterSeam seam) {
  std::lock_guard<std::mutex> lock(update_tasks_internal::g_mutex);
  // A check already under way goes on with the copy it took; the new hooks count from the next
  // call.
  update_tasks_internal::Seam() = std::move(seam);
}

void run_check_update_task(webshell::App& app) {
  // The empty `canceled` means that a plain check cannot be aborted; only installs pass one.
  if (std::optional<CheckFailure> error =
          update_tasks_internal::Check(app, false, {})) {
    log::shell_log(log::kError, update_tasks_internal::kUpdaterLog,
                   "check update failed: " + error->debug);
    UpdaterSeam seam = update_tasks_internal::CurrentSeam();
    if (seam.notify_check_failed)
      seam.notify_check_failed(error->text);
    return;
  }
  log::shell_log(log::kInfo, update_tasks_internal::kUpdaterLog,
                 "check update finished");
}

void run_execute_update_task(webshell::App& app, const Canceled& canceled) {
  // The cancel flag is looked at after the run, whatever its result, so a cancel that arrives just
  // as the install ends also silences the success line.
  std::optional<CheckFailure> error =
      update_tasks_internal::Check(app, true, canceled);
  // An aborted install ends without a word.
  if (canceled && canceled())
    return;
  if (!error) {
    log::shell_log(log::kInfo, update_tasks_internal::kUpdaterLog,
                   "execute update finished");
    return;
  }
  update_tasks_internal::NotifyFailed(error->text);
}

void check_update_command(webshell::App& app, int32_t from_where) {
  webshell::App* target = &app;
  if (UpdaterState::Get().kevda_update_ability.load()) {
    log::shell_log(log::kInfo, update_tasks_internal::kUpdaterLog,
                   "check update by kevda");
    // The closure takes `from_where` by value because this function returns before it runs. A
    // false answer means the closure will not run, and that is logged here.
    if (!app.PostToMainThread(FROM_HERE, [from_where] {
          log::shell_log(
              log::kInfo, update_tasks_internal::kUpdaterLog,
              "check update, from_where: " + std::to_string(from_where));
          base::json::JsonValue params(base::json::kJsonObject);
          params.SetJsonObject("from_where", base::json::JsonValue(from_where));
          ShellResult<std::string> answer =
              bridge::biz_model_call_json("kUpdate", 3, params);
          if (!answer.ok()) {
            const std::string text =
                "biz_model_call failed, error " + answer.error().Display();
            log::shell_log(log::kError, update_tasks_internal::kUpdaterLog,
                           text);
            update_tasks_internal::NotifyFailed(text);
          }
        })) {
      log::shell_log(log::kError, update_tasks_internal::kUpdaterLog,
                     "Failed to run update check on main thread: the main "
                     "loop has ended");
    }
    return;
  }
  // The task keeps a plain pointer to the application, which must therefore outlive it.
  if (util::TaskRuntime* runtime = util::shell_runtime())
    runtime->Post(FROM_HERE, [target] { run_check_update_task(*target); });
}

void execute_update_command(webshell::App& app) {
  UpdaterState& state = UpdaterState::Get();
  // Accepting turns this on and declining turns it off again; it is set before either road is
  // taken.
  state.notify_upgrade_failure = true;
  update_tasks_internal::Report("execute_update", {{"MV505", road_marker()}});
  // The offer the user accepted may have come from the shell's own check
  // before the library offered its road; the library then holds no
  // question to answer and the install would wait for ever.
  if (state.kevda_update_ability.load() && state.offer_from_kevda.load()) {
    post_update_confirmation(app, true);
    return;
  }
  InstallTask task;
  if (!state.StartInstallTask(task)) {
    // Two installs at once would race for the same root and relaunch
    // twice; the first one goes on.
    log::shell_log(log::kInfo, update_tasks_internal::kUpdaterLog,
                   kInstallBusyText);
    update_tasks_internal::NotifyFailed(kInstallBusyText);
    return;
  }
  util::TaskRuntime* runtime = util::shell_runtime();
  webshell::App* target = &app;
  // The closure holds a copy of the task, but `aborted` and `done` are pointers to shared flags,
  // so a cancel from the main thread reaches the running install.
  const bool posted = runtime && runtime->Post(FROM_HERE, [target, task] {
    run_execute_update_task(
        *target, [aborted = task.aborted] { return aborted->load(); });
    task.done->store(true);
  });
  // Had the post failed, nothing else would mark the claimed task as done, and a later accept
  // could be refused as busy.
  if (!posted)
    task.done->store(true);
}

void cancel_execute_update_command(webshell::App& app) {
  UpdaterState& state = UpdaterState::Get();
  update_tasks_internal::Report("cancel_update", {{"MV505", road_marker()}});
  post_update_confirmation(app, false);
  state.notify_upgrade_failure = false;
  // Aborting only raises the flag. The install sees it at its next poll, so it may still be
  // running when this command returns.
  if (std::optional<InstallTask> task = state.TakeInstallTask()) {
    task->aborted->store(true);
    log::shell_log(log::kInfo, update_tasks_internal::kUpdaterLog,
                   "Update aborted");
  }
}

void post_update_confirmation(webshell::App& app, bool confirmation) {
  // The answer travels twice: to analytics as the text "true" or "false" under MV501, and to the
  // model as a JSON boolean from the main thread.
  update_tasks_internal::Report(
      "check_update",
      {{"MV501", confirmation ? "true" : "false"}, {"MV505", road_marker()}});
  if (!app.PostToMainThread(FROM_HERE, [confirmation] {
        base::json::JsonValue params(base::json::kJsonObject);
        params.SetJsonObject("confirmation",
                             base::json::JsonValue(confirmation));
        log::shell_log(log::kInfo, update_tasks_internal::kUpdaterLog,
                       "biz_model_call, model kUpdate, method 4, params: " +
                           params.ToCompactString());
        ShellResult<std::string> answer =
            bridge::biz_model_call_json("kUpdate", 4, params);
        if (!answer.ok()) {
          log::shell_log(
              log::kError, update_tasks_internal::kUpdaterLog,
              "biz_model_call failed, error " + answer.error().Display());
        }
      })) {
    log::shell_log(log::kError, update_tasks_internal::kUpdaterLog,
                   "Failed to run update check on main thread: the main loop "
                   "has ended");
  }
}

void exit_app_command(webshell::App& app) {
  app.Exit(0);
}

void exit_app_with_operation_command(webshell::App& app) {
  // argv below points into this string, so it has to stay alive and unchanged until the spawn call
  // has returned.
  const std::string url = util::get_cgi_web_host("/download");
  // The address is its one argument: no shell ever sees it. The process
  // is not waited for; this one leaves right after.
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The action applies in the child only: it reads from /dev/null, and the shell's own standard
  // input stays as it is.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not report through errno, which is why
  // strerror gets `rc`. Zero means that xdg-open was started, not that a page opened.
  const int rc =
      ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    log::shell_log(log::kInfo, update_tasks_internal::kUpdaterLog,
                   "成功打开浏览器访问: " + url);
  } else {
    log::shell_log(log::kError, update_tasks_internal::kUpdaterLog,
                   std::string("打开浏览器失败: cannot start xdg-open: ") +
                       std::strerror(rc));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kExitAfterOpenDelayMs));
  app.Exit(0);
}

void restart_app(webshell::App& app) {
  std::error_code ec;
  // The error_code form keeps a failed read from throwing: the path is then empty and the function
  // still reaches the exit.
  const std::string exe =
      std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // A failed restart request is dropped: the exit goes on either way.
  if (ShellResult<void> restarted = bridge::kevda_restart_with_path(exe);
      !restarted.ok()) {
    log::shell_log(log::kError, update_tasks_internal::kUpdaterLog,
                   "restart failed: " + restarted.error().Display());
  }
  app.Exit(0);
}

}  // namespace tavelin::update_tasks
