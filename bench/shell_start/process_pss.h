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
#include <vector>

namespace bench {

struct ProcessPss {
  pid_t pid = 0;
  std::string name;  // the kernel's short name (comm)
  long pss_kb = 0;
  // The part in anonymous and shared memory, which the process made itself.
  // The rest, the files' part (libraries above all), falls as other
  // programs on the machine map the same files: comparisons of runs at
  // different moments are steadier on this part.
  long anon_pss_kb = 0;
};

// `root` and every process below it; empty when `root` is gone.
inline std::vector<ProcessPss> TreeProcesses(pid_t root) {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos ||
        close + 2 > text.size()) {
      continue;
    }
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parents[std::stoi(name)] = ppid;
    names[std::stoi(name)] = text.substr(open + 1, close - open - 1);
  }
  std::vector<ProcessPss> tree;
  for (const auto& [pid, ppid] : parents) {
    pid_t up = pid;
    while (up > 1 && up != root)
      up = parents.count(up) ? parents[up] : 0;
    if (up != root)
      continue;
    ProcessPss process{pid, names[pid], 0, 0};
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss:", 0) == 0)
        process.pss_kb += std::stol(line.substr(4));
      else if (line.rfind("Pss_Anon:", 0) == 0)
        process.anon_pss_kb += std::stol(line.substr(9));
      else if (line.rfind("Pss_Shmem:", 0) == 0)
        process.anon_pss_kb += std::stol(line.substr(10));
    }
    tree.push_back(std::move(process));
  }
  return tree;
}

// In kB; 0 when `root` is gone.
inline long TreePssKb(pid_t root) {
  long total = 0;
  for (const ProcessPss& process : TreeProcesses(root))
    total += process.pss_kb;
  return total;
}

}  // namespace bench
