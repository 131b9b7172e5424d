// Tests only: the leak check's options for a shell a harness starts. The
// check reads a single suppressions file, so the options the test program
// was given keep everything but their suppressions, which go into a file
// of the run's together with the shell's own: the build's suppressions
// (for every program) and the shell's (the toolkit's libraries) apply
// both.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webshell/testing/child_process.h"

namespace webshell::testing {

// LSAN_OPTIONS as this process was given it. Taken as the program loads: a
// harness sets the shell's in its own environment, which the shell
// inherits, and a later run would otherwise read an earlier run's (whose
// folder may be gone).
inline const std::string& GivenLeakOptions() {
  static const std::string given = [] {
    const char* options = std::getenv("LSAN_OPTIONS");
    return std::string(options ? options : "");
  }();
  return given;
}
[[maybe_unused]] inline const bool kGivenLeakOptionsTaken =
    !GivenLeakOptions().empty();

// The shell's leak-check options: those this process was given, with the
// suppressions they name and those in the files `shell_suppressions`
// written into `file`.
inline std::string ShellLeakOptions(
    const std::vector<std::string>& shell_suppressions,
    const std::string& file) {
  std::ofstream out(file);
  std::string options;
  std::istringstream given(GivenLeakOptions());
  for (std::string option; std::getline(given, option, ':');) {
    constexpr char kSuppressions[] = "suppressions=";
    if (option.rfind(kSuppressions, 0) == 0)
      out << ReadFile(option.substr(std::strlen(kSuppressions))) << "\n";
    else if (!option.empty())
      options += option + ":";
  }
  for (const std::string& path : shell_suppressions)
    out << ReadFile(path) << "\n";
  return options + "suppressions=" + file;
}

}  // namespace webshell::testing
