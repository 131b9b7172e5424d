// Restart of the application: starts a new process of the program that waits
// for this one (--restart_wait_pid=<this pid>) and returns without waiting;
// the caller then ends its own process.
#pragma once

#include <sys/types.h>

#include <string>

namespace tv {

struct RestartOutcome {
  pid_t pid = -1;  // the new process, -1 when none started
  bool fallback =
      false;  // started from `fallback_program` after `program` failed
};

// Starts `program` (a path, never looked up through PATH or a shell) with the
// single argument "--restart_wait_pid=<pid>". When that fails and `program`
// is not empty, starts `fallback_program` the same way, with `program` as its
// argument zero. The child gets the caller's environment and working
// directory, default signal handling and only the standard streams.
RestartOutcome RestartApp(const std::string& program,
                          const std::string& fallback_program);

}  // namespace tv

// `process_path`: UTF-8 path of the executable; the running program image
// (/proc/self/exe) is the fall-back. Outcomes are only logged.
extern "C" __attribute__((visibility("default"))) void RestartApp(
    const char* process_path);
