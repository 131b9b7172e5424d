// The real shell started by a test as a person starts it: the test's
// environment, its standard output and error in one file, killed if it is
// still running when the test lets go of it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/threading/looper_test_util.h"

extern char** environ;

namespace tavelin::startup::testing {

class RunningShell {
 public:
  // Standard output and error go to `output`.
  RunningShell(std::vector<std::string> arguments, const std::string& output) {
    arguments.insert(arguments.begin(), TAVELIN_EXECUTABLE);
    std::vector<char*> argv;
    for (std::string& a : arguments)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    EXPECT_EQ(
        posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
  }
  ~RunningShell() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or -1 when it has not ended within `limit`.
  int WaitExit(std::chrono::seconds limit) {
    int code = -1;
    base::threading::test::WaitUntil(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
          exited_ = true;
          code =
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    return code;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace tavelin::startup::testing
