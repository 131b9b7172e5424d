// The growth of this process's resident set over a stretch of a test, as
// the kernel counts it: for tests that show large data passing through
// without being held in memory.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace util::system::test {

// "VmRSS" (resident now) or "VmHWM" (the most since the last reset) of
// /proc/self/status in KiB; -1 when it cannot be read.
inline int64_t ResidentKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

// Made at the start of the stretch: resets the high-water mark ("5" to
// clear_refs) and notes the resident set.
class ResidentPeak {
 public:
  ResidentPeak() {
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    before_ = ResidentKiB("VmRSS");
  }
  int64_t before_kib() const { return before_; }
  // How far the peak since then rose above the start.
  int64_t GrowthKiB() const { return ResidentKiB("VmHWM") - before_; }

 private:
  int64_t before_ = -1;
};

}  // namespace util::system::test
