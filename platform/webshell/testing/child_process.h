// Children of a test: started with their output in a file, waited for with a
// bound, ended by their pid. For harnesses that run the real executables.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/test_time_factor.h"

extern char** environ;

namespace webshell::testing {

// In blocks: the harnesses read logs and records of megabytes many times a
// second, and a character at a time through an iterator (unoptimised and
// sanitizer-checked in the test build) took seconds of each test's time.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0)
    text.append(buffer, static_cast<size_t>(in.gcount()));
  return text;
}

// Starts `arguments` (the program looked up in PATH when it has no slash)
// with standard input from /dev/null and standard output and error into
// `output`; -1 when it cannot start.
inline pid_t Spawn(std::vector<std::string> arguments,
                   const std::string& output) {
  std::vector<char*> argv;
  for (std::string& a : arguments)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY,
                                   0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// The exit status of `pid` (128 + the signal when one ended it), or -1 when
// it has not ended within `limit` (stretched by the build's test time factor).
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() +
                   base::threading::test::ScaledForBuild(limit);
  do {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

// Ends a child of ours by its pid: SIGTERM, then SIGKILL after `grace`.
inline int EndChild(pid_t pid, std::chrono::milliseconds grace) {
  kill(pid, SIGTERM);
  int status = WaitExit(pid, grace);
  if (status < 0) {
    kill(pid, SIGKILL);
    status = WaitExit(pid, std::chrono::seconds(10));
  }
  return status;
}

}  // namespace webshell::testing
