#include "util/deviceinfo/device_info.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "util/crypto/crypto.h"

namespace util::deviceinfo {
namespace {

std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// The value of KEY=value in os-release, without quotes.
std::string OsReleaseValue(const std::string& key) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
      std::string value = line.substr(key.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

}  // namespace

int GetLogicalCpuCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? static_cast<int>(hc) : 1;
}

std::string GetOSName() {
  utsname u{};
  if (uname(&u) == 0) return u.sysname;
  return "Linux";
}

std::string GetOSVersion() {
  std::string name = OsReleaseValue("PRETTY_NAME");
  utsname u{};
  if (uname(&u) == 0) {
    if (!name.empty()) name += ' ';
    name += u.release;
  }
  return name;
}

std::string GetDeviceName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

std::string GetManufacture() {
  return ReadFirstLine("/sys/class/dmi/id/sys_vendor");
}

std::string GetDeviceModel() {
  return ReadFirstLine("/sys/class/dmi/id/product_name");
}

std::string GetUniqueDeviceId() {
  std::string id = ReadFirstLine("/etc/machine-id");
  if (id.empty()) id = ReadFirstLine("/var/lib/dbus/machine-id");
  if (id.empty()) id = GetDeviceName();
  return crypto::Md5("tavelin-device:" + id);
}

uint64_t GetProcessUsageMemorySize() {
  std::ifstream in("/proc/self/statm");
  uint64_t size_pages = 0;
  uint64_t resident_pages = 0;
  if (!(in >> size_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void GetSystemMemoryInfo(double* free_bytes, double* total_bytes) {
  double free_value = 0;
  double total_value = 0;
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") total_value = static_cast<double>(kib) * 1024;
    if (key == "MemAvailable:") free_value = static_cast<double>(kib) * 1024;
  }
  if (total_value == 0) {
    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
      total_value = static_cast<double>(si.totalram) * si.mem_unit;
      free_value = static_cast<double>(si.freeram) * si.mem_unit;
    }
  }
  if (free_bytes) *free_bytes = free_value;
  if (total_bytes) *total_bytes = total_value;
}

}  // namespace util::deviceinfo
