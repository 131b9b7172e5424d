// The proportional set size of a process and every process below it, read
// from /proc (smaps_rollup), for the memory benchmarks that compare the shell
// with a minimal program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace bench {

// In kB; 0 when `root` is gone.
inline long TreePssKb(pid_t root) {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size())
      continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parents[std::stoi(name)] = ppid;
  }
  long total = 0;
  for (const auto& [pid, ppid] : parents) {
    pid_t up = pid;
    while (up > 1 && up != root)
      up = parents.count(up) ? parents[up] : 0;
    if (up != root)
      continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0)
        total += std::stol(line.substr(4));
    }
  }
  return total;
}

}  // namespace bench
