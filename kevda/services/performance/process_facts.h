// What the performance monitors read about processes from /proc. Every
// reader answers "unknown" (nullopt, or false) for a process that ended or
// that this user may not look at; none of them throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kevda::performance {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  std::string name;  // base name of the executable, else the 15-byte comm
};

// Every process of the machine, in ascending id order.
std::vector<ProcessEntry> ListProcesses();

// The parent id and the comm of /proc/<pid>/stat; the comm may hold spaces
// and parentheses, so it is taken up to the last ')'.
bool ParseProcStat(const std::string& text,
                   uint32_t* parent_pid,
                   std::string* comm,
                   uint64_t* cpu_ticks);

// Private_Clean + Private_Dirty of smaps_rollup, in bytes.
std::optional<uint64_t> ReadPrivateMemoryBytes(uint32_t pid);
// VmRSS of status, in bytes.
std::optional<uint64_t> ReadResidentBytes(uint32_t pid);
// utime + stime, in clock ticks (sysconf(_SC_CLK_TCK) per second).
std::optional<uint64_t> ReadProcessCpuTicks(uint32_t pid);

// The first "model name" of /proc/cpuinfo; empty when there is none.
std::string ReadCpuModelName();

}  // namespace kevda::performance
