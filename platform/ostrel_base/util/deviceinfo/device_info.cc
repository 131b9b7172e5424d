#include "util/deviceinfo/device_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/log/log_writer.h"
#include "util/crypto/crypto.h"

namespace util::deviceinfo {
namespace {

std::string ReadFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
    line.pop_back();
  return line;
}

// The value of KEY=value in os-release, without quotes.
std::string OsReleaseValue(const std::string& key) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, key.size() + 1, key + "=") != 0)
        continue;
      std::string value = line.substr(key.size() + 1);
      if (value.size() >= 2 &&
          (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

constexpr size_t kKeyBytes = 32;

bool IsKeyText(const std::string& text) {
  if (text.size() != kKeyBytes * 2)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// The library's folder under the user's data folder, made (0700) when
// missing; empty when there is no such folder.
std::string KeyFolder() {
  std::string base;
  if (const char* data = ::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else if (const char* home = ::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/share";
  } else {
    return {};
  }
  std::string path;
  for (const std::string& part : {base, std::string("/ostrel_base")}) {
    path += part;
    // Every level but the existing ones is made; an existing one is checked
    // by the open below.
    for (size_t slash = 1; slash != std::string::npos;) {
      slash = path.find('/', slash + 1);
      const std::string level = path.substr(0, slash);
      if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    }
  }
  return path;
}

enum class KeyRead { kMissing, kRead, kBad };

KeyRead ReadKeyFile(const std::string& path, std::string* key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? KeyRead::kMissing : KeyRead::kBad;
  struct stat st {};
  char buffer[kKeyBytes * 2 + 2];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    // A key that others could read is narrowed to its owner; it may have
    // been seen already, but the data it guards stays readable.
    if ((st.st_mode & 077) != 0)
      ::fchmod(fd, 0600);
    n = ::read(fd, buffer, sizeof buffer);
  }
  ::close(fd);
  if (n < 0)
    return KeyRead::kBad;
  key->assign(buffer, static_cast<size_t>(n));
  if (!key->empty() && key->back() == '\n')
    key->pop_back();
  return IsKeyText(*key) ? KeyRead::kRead : KeyRead::kBad;
}

}  // namespace

int GetLogicalCpuCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0)
    return static_cast<int>(n);
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? static_cast<int>(hc) : 1;
}

std::string GetOSName() {
  utsname u{};
  if (uname(&u) == 0)
    return u.sysname;
  return "Linux";
}

std::string GetOSVersion() {
  std::string name = OsReleaseValue("PRETTY_NAME");
  utsname u{};
  if (uname(&u) == 0) {
    if (!name.empty())
      name += ' ';
    name += u.release;
  }
  return name;
}

std::string GetDeviceName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    return {};
  return host;
}

std::string GetManufacture() {
  return ReadFirstLine("/sys/class/dmi/id/sys_vendor");
}

std::string GetDeviceModel() {
  return ReadFirstLine("/sys/class/dmi/id/product_name");
}

std::string GetDeviceModelName() {
  std::string name = ReadFirstLine("/sys/class/dmi/id/product_name");
  if (name.empty()) {
    // Device-tree models end in a NUL.
    name = ReadFirstLine("/proc/device-tree/model");
    name = name.substr(0, name.find('\0'));
  }
  return name;
}

std::string GetSignature() {
  return {};
}

bool IsWin11OrLater() {
  return false;
}

std::string GetSystemEncryptKey() {
  const std::string folder = KeyFolder();
  if (folder.empty()) {
    KLOG(2) << "device key: no data folder of the user";
    return {};
  }
  const std::string path = folder + "/device_key";
  // Two rounds: a process that loses the race to create the file reads the
  // winner's key.
  for (int round = 0; round < 2; ++round) {
    std::string key;
    switch (ReadKeyFile(path, &key)) {
      case KeyRead::kRead:
        return key;
      case KeyRead::kBad:
        KLOG(2) << "device key: " << path << " is unreadable or damaged";
        return {};
      case KeyRead::kMissing:
        break;
    }
    std::string temp = folder + "/device_key.XXXXXX";
    const int fd = ::mkstemp(temp.data());  // 0600
    if (fd < 0)
      break;
    // Two draws of 16 bytes from the system's cryptographic generator.
    key = crypto::Random() + crypto::Random() + "\n";
    const bool written = ::write(fd, key.data(), key.size()) ==
                             static_cast<ssize_t>(key.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    // link() never replaces a key that another process made meanwhile.
    const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (linked) {
      key.pop_back();
      return key;
    }
    if (!written || link_error != EEXIST)
      break;
  }
  KLOG(2) << "device key: cannot keep a key in " << folder;
  return {};
}

std::string GetUniqueDeviceId() {
  std::string id = ReadFirstLine("/etc/machine-id");
  if (id.empty())
    id = ReadFirstLine("/var/lib/dbus/machine-id");
  if (id.empty())
    id = GetDeviceName();
  return crypto::Md5("tavelin-device:" + id);
}

uint64_t GetProcessUsageMemorySize() {
  std::ifstream in("/proc/self/statm");
  uint64_t size_pages = 0;
  uint64_t resident_pages = 0;
  if (!(in >> size_pages >> resident_pages))
    return 0;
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
    if (key == "MemTotal:")
      total_value = static_cast<double>(kib) * 1024;
    if (key == "MemAvailable:")
      free_value = static_cast<double>(kib) * 1024;
  }
  if (total_value == 0) {
    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
      total_value = static_cast<double>(si.totalram) * si.mem_unit;
      free_value = static_cast<double>(si.freeram) * si.mem_unit;
    }
  }
  if (free_bytes)
    *free_bytes = free_value;
  if (total_bytes)
    *total_bytes = total_value;
}

}  // namespace util::deviceinfo

namespace util::deviceinfo {

bool GetDiskSpace(const std::string& path, DiskSpaceInfo* info) {
  if (info == nullptr)
    return false;
  *info = DiskSpaceInfo{};
  struct statvfs fs {};
  if (path.empty() || statvfs(path.c_str(), &fs) != 0)
    return false;
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  info->total_bytes = static_cast<uint64_t>(fs.f_blocks) * unit;
  info->free_bytes = static_cast<uint64_t>(fs.f_bavail) * unit;
  return true;
}

}  // namespace util::deviceinfo
