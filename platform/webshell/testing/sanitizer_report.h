// The sanitizer reports in a process's output, for the window tests that
// judge how a shell ended: a report is a failure even when the process went
// on to exit with 0 (a leak found at exit, an undefined-behaviour check
// that only prints).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace webshell::testing {

// The sanitizer reports in `output` (a process's standard error), from the
// first one's opening line on, within `limit` characters; empty when it
// holds none.
inline std::string SanitizerReport(const std::string& output,
                                   size_t limit = 12000) {
  // Each tool's opening line ("==<pid>==ERROR: LeakSanitizer: ...") or,
  // for the undefined-behaviour checks, their summary line.
  static constexpr const char* kOpenings[] = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
      "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer",
      "SUMMARY: UndefinedBehaviorSanitizer"};
  size_t first = std::string::npos;
  for (const char* opening : kOpenings)
    first = std::min(first, output.find(opening));
  if (first == std::string::npos)
    return "";
  // From the start of that line, where the pid stands.
  const size_t line = output.rfind('\n', first);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  return output.substr(from, limit);
}

}  // namespace webshell::testing
