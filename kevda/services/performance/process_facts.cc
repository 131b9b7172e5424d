#include "kevda/services/performance/process_facts.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kevda::performance {

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<uint32_t> ParsePid(std::string_view name) {
  uint32_t pid = 0;
  if (name.empty())
    return std::nullopt;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid == 0)
    return std::nullopt;
  return pid;
}

// The value in kB of a "Key:   123 kB" line, in bytes.
std::optional<uint64_t> KilobyteField(const std::string& text,
                                      std::string_view key) {
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      size_t at = pos + key.size();
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
      uint64_t kib = 0;
      auto [end, ec] =
          std::from_chars(text.data() + at, text.data() + text.size(), kib);
      if (ec != std::errc())
        return std::nullopt;
      return kib * 1024;
    }
    pos += key.size();
  }
  return std::nullopt;
}

std::string ExecutableName(uint32_t pid) {
  std::array<char, 4096> target{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0)
    return std::string();
  std::string_view path(target.data(), static_cast<size_t>(n));
  // A replaced executable reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.remove_suffix(kDeleted.size());
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

}  // namespace

bool ParseProcStat(const std::string& text,
                   uint32_t* parent_pid,
                   std::string* comm,
                   uint64_t* cpu_ticks) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return false;
  if (comm)
    *comm = text.substr(open + 1, close - open - 1);
  // After the comm: state(3) ppid(4) ... utime(14) stime(15).
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  uint64_t ppid = 0;
  if (!(rest >> state >> ppid))
    return false;
  if (parent_pid)
    *parent_pid = static_cast<uint32_t>(ppid);
  if (cpu_ticks) {
    std::string skip;
    for (int field = 5; field <= 13; ++field) {
      if (!(rest >> skip))
        return false;
    }
    uint64_t utime = 0;
    uint64_t stime = 0;
    if (!(rest >> utime >> stime))
      return false;
    *cpu_ticks = utime + stime;
  }
  return true;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> entries;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return entries;
  std::vector<uint32_t> pids;
  while (dirent* entry = readdir(proc)) {
    if (std::optional<uint32_t> pid = ParsePid(entry->d_name))
      pids.push_back(*pid);
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  entries.reserve(pids.size());
  for (uint32_t pid : pids) {
    std::optional<std::string> stat =
        ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    ProcessEntry entry;
    entry.pid = pid;
    std::string comm;
    if (!stat || !ParseProcStat(*stat, &entry.parent_pid, &comm, nullptr))
      continue;  // ended meanwhile
    entry.name = ExecutableName(pid);
    if (entry.name.empty())
      entry.name = std::move(comm);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<uint64_t> ReadPrivateMemoryBytes(uint32_t pid) {
  std::optional<std::string> text =
      ReadSmallFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text)
    return std::nullopt;
  std::optional<uint64_t> clean = KilobyteField(*text, "Private_Clean:");
  std::optional<uint64_t> dirty = KilobyteField(*text, "Private_Dirty:");
  if (!clean || !dirty)
    return std::nullopt;
  return *clean + *dirty;
}

std::optional<uint64_t> ReadResidentBytes(uint32_t pid) {
  std::optional<std::string> text =
      ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  if (!text)
    return std::nullopt;
  return KilobyteField(*text, "VmRSS:");
}

std::optional<uint64_t> ReadProcessCpuTicks(uint32_t pid) {
  std::optional<std::string> text =
      ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  uint64_t ticks = 0;
  if (!text || !ParseProcStat(*text, nullptr, nullptr, &ticks))
    return std::nullopt;
  return ticks;
}

std::string ReadCpuModelName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("model name"))
      continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::string();
}

}  // namespace kevda::performance
