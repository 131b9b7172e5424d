// Tests only: the window harness's own helpers for the commands and
// children it runs, shared by its files (window_harness.cc,
// accessible_tree.cc, window_input.cc).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace chat_window {
namespace harness {

// Ends a child of ours by its pid and forgets the pid.
int End(pid_t* pid, std::chrono::milliseconds grace);

// Runs a command (no shell) to its end; its exit status and output.
int Run(std::vector<std::string> arguments, std::string* output);

}  // namespace harness
}  // namespace chat_window
