// The CPU time a process has used so far, read from /proc, for the call
// benchmarks that set a side's CPU beside a plain program's.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

// CPU time of `pid` (user and system, every thread) in ms, from
// /proc/<pid>/stat; -1 when it cannot be read.
inline double ProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: the fields count from the
  // last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    const size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the
  // name and the state.
  if (fields.size() < 13)
    return -1;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / ticks;
}

}  // namespace bench
