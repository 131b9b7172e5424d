#include "quenmark/platform/desktop/platform_util.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

#include "base/log/log_writer.h"

extern char** environ;

// The restart's lines keep the source name that the support tools filter
// on, spelling included.
#define RESTART_LOG(level) \
  KLOG_WITH(level, "platfrom_util", ::base::log::PrintLog)

namespace tv {
namespace {

constexpr char kWaitPidOption[] = "--restart_wait_pid=";
constexpr char kSelfExe[] = "/proc/self/exe";

// Spawns `path` with argv {argv0, option}; returns the errno-style result.
int Spawn(const std::string& path,
          const std::string& argv0,
          const std::string& option,
          pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Descriptors of this process (the single-instance lock among them, should
  // one lack close-on-exec) must not reach the new instance.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = argv0;
  std::string arg1 = option;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  int rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

RestartOutcome RestartApp(const std::string& program,
                          const std::string& fallback_program) {
  RestartOutcome outcome;
  std::string option = kWaitPidOption + std::to_string(::getpid());
  RESTART_LOG(6) << "start process_path: \"" << program << "\" " << option;
  pid_t pid = -1;
  int rc = program.empty() ? ENOENT : Spawn(program, program, option, &pid);
  if (rc == 0) {
    RESTART_LOG(6) << "sub process PID:" << pid;
    outcome.pid = pid;
    return outcome;
  }
  RESTART_LOG(3) << "CreateProcess failed,error:" << rc;
  if (program.empty()) {
    RESTART_LOG(3) << "file_path is empty";
    return outcome;
  }
  rc = Spawn(fallback_program, program, option, &pid);
  if (rc == 0) {
    RESTART_LOG(6) << "ShellExecuteW create process success";
    outcome.pid = pid;
    outcome.fallback = true;
  } else {
    RESTART_LOG(3) << "ShellExecuteW failed,error:" << static_cast<int64_t>(rc)
                   << "GetLastError:" << rc;
  }
  return outcome;
}

}  // namespace tv

extern "C" void RestartApp(const char* process_path) {
  tv::RestartApp(process_path != nullptr ? process_path : "", tv::kSelfExe);
}
