#include "kevda/services/analytics/event_reporter/analytics_device_id.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"

namespace ZDMacID {

namespace {

namespace fs = std::filesystem;

constexpr size_t kValueLimit = 32;

std::optional<std::string> MachineProcessorBrand();

CSeqIDGenerator::ProcessState& State() {
  return CSeqIDGenerator::State();
}

std::string SysfsRoot() {
  std::lock_guard lock(State().mutex);
  return State().sysfs_root;
}

std::string Trim(std::string text) {
  auto space = [](unsigned char ch) { return std::isspace(ch) || ch == 0; };
  while (!text.empty() && space(text.back()))
    text.pop_back();
  size_t start = 0;
  while (start < text.size() && space(text[start]))
    ++start;
  return text.substr(start);
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Ranks as the adapter registry ranks: PCI Ethernet 0, wireless 1, other
// physical Ethernet 2, anything else 3.
struct Adapter {
  std::string address;
  int rank = 3;
  bool ethernet_or_ppp = false;
};

std::optional<Adapter> ReadAdapter(const fs::path& interface) {
  // Virtual interfaces (loopback, bridges, tunnels) have no device.
  if (!Exists(interface / "device"))
    return std::nullopt;
  std::string address = Trim(ReadText(interface / "address"));
  std::string hex;
  for (char ch : address) {
    if (std::isxdigit(static_cast<unsigned char>(ch)))
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (hex.size() != 12 || hex == "000000000000")
    return std::nullopt;
  const int type = std::atoi(Trim(ReadText(interface / "type")).c_str());
  const bool wireless =
      Exists(interface / "wireless") || Exists(interface / "phy80211");
  std::error_code ec;
  const fs::path subsystem =
      fs::canonical(interface / "device" / "subsystem", ec);
  const bool pci = !ec && subsystem.filename() == "pci";
  Adapter adapter;
  adapter.address = hex;
  if (type == 1 && wireless)
    adapter.rank = 1;
  else if (type == 1 && pci)
    adapter.rank = 0;
  else if (type == 1)
    adapter.rank = 2;
  // ARPHRD_ETHER that is not wireless, or ARPHRD_PPP.
  adapter.ethernet_or_ppp = (type == 1 && !wireless) || type == 512;
  return adapter;
}

std::string HardwareAddress(const fs::path& root) {
  std::vector<fs::path> interfaces;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "class/net", ec))
    interfaces.push_back(entry.path());
  std::sort(interfaces.begin(), interfaces.end());
  std::optional<Adapter> taken;
  for (const fs::path& interface : interfaces) {
    std::optional<Adapter> adapter = ReadAdapter(interface);
    if (!adapter)
      continue;
    if (!taken || (adapter->ethernet_or_ppp && adapter->rank < taken->rank))
      taken = adapter;
  }
  // Without an address of its own every such machine would share one
  // identity: the machine's stable id stands in.
  return taken ? taken->address : util::deviceinfo::GetUniqueDeviceId();
}

void ReadDisk(const fs::path& root, CSeqIDGenerator::Inputs* inputs) {
  std::vector<fs::path> disks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "block", ec))
    disks.push_back(entry.path());
  std::sort(disks.begin(), disks.end());
  for (const fs::path& disk : disks) {
    const fs::path device = disk / "device";
    std::string serial = Trim(ReadText(device / "serial"));  // NVMe
    if (serial.empty())
      serial =
          internal::SerialOfVpdPage(ReadText(device / "vpd_pg80"));  // SCSI
    if (serial.empty())
      serial = Trim(ReadText(disk / "serial"));  // virtio
    if (serial.empty())
      continue;
    inputs->has_disk = true;
    inputs->serial = serial;
    inputs->model = Trim(ReadText(device / "model"));
    inputs->firmware = Trim(ReadText(device / "firmware_rev"));
    if (inputs->firmware.empty())
      inputs->firmware = Trim(ReadText(device / "rev"));
    return;
  }
}

std::optional<std::string> ProcessorBrand() {
  std::function<std::optional<std::string>()> read;
  {
    std::lock_guard lock(State().mutex);
    read = State().read_brand;
  }
  return read();
}

std::optional<std::string> MachineProcessorBrand() {
  unsigned int regs[12] = {};
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
    for (unsigned int i = 0; i < 3; ++i) {
      __get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1],
                  &regs[i * 4 + 2], &regs[i * 4 + 3]);
    }
    char text[49] = {};
    std::memcpy(text, regs, 48);
    if (text[0] != 0)
      return std::string(text);
  }
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string brand = Trim(line.substr(colon + 1));
        if (!brand.empty())
          return brand;
      }
    }
  }
  return std::nullopt;
}

std::string ProfileFolder() {
  std::string data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    data = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home == '/')
    data = std::string(home) + "/.local/share";
  else
    return std::string();
  return data + "/Halvenor/vinsora";
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool DecodeHex(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32)
    return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned int byte = 0;
    if (std::sscanf(hex.c_str() + i * 2, "%2x", &byte) != 1 ||
        !std::isxdigit(static_cast<unsigned char>(hex[i * 2])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i * 2 + 1]))) {
      return false;
    }
    out[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

void WriteRecord(const std::string& path,
                 const internal::ProfileRecord& record) {
  const std::string text = internal::WriteProfileRecord(record);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  ::fchmod(fd, 0600);
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

// Works the identity out from the inputs and the profile; `write` false
// leaves the profile alone.
bool Work(uint8_t out[16], bool write) {
  const CSeqIDGenerator::Inputs inputs = CSeqIDGenerator::CollectInputs();
  const std::string disk_text = inputs.serial + inputs.model + inputs.firmware;
  const std::string address_digest = util::crypto::Md5(inputs.hardware_address);
  const std::string disk_digest =
      inputs.has_disk ? util::crypto::Md5(disk_text) : std::string();
  const std::string brand_digest =
      inputs.brand ? util::crypto::Md5(*inputs.brand) : std::string();

  const std::string folder = ProfileFolder();
  const std::string path = folder.empty() ? folder : folder + "/GlobalMgr.db";
  bool add_brand = false;
  if (!path.empty() && Exists(path)) {
    const internal::ProfileRecord record =
        internal::ParseProfileRecord(ReadText(path));
    if (record.config1.size() == 32) {
      const bool match = EqualsIgnoringCase(record.config4, brand_digest) &&
                         (EqualsIgnoringCase(record.config2, address_digest) ||
                          EqualsIgnoringCase(record.config3, disk_digest));
      const int sources = 1 + inputs.has_disk + inputs.brand.has_value();
      const int stored = !record.config2.empty() + !record.config3.empty() +
                         !record.config4.empty();
      bool reuse = match && sources <= stored;
      if (record.config5 == 0 && inputs.brand &&
          (record.config2.empty() || record.config3.empty()) && sources != 3 &&
          sources >= stored) {
        reuse = false;
        add_brand = true;
      }
      if (reuse && DecodeHex(record.config1, out)) {
        State().last_wrote = false;
        return true;
      }
    }
  }
  std::string material = inputs.hardware_address;
  if (inputs.has_disk)
    material += disk_text;
  if (add_brand)
    material += *inputs.brand;
  const std::string identity = util::crypto::Md5(material);
  DecodeHex(identity, out);
  State().last_wrote = false;
  if (write && !path.empty()) {
    WriteRecord(path, internal::ProfileRecord{identity, address_digest,
                                              disk_digest, brand_digest, 1});
    State().last_wrote = true;
  }
  return true;
}

}  // namespace

CSeqIDGenerator::ProcessState& CSeqIDGenerator::State() {
  static auto* state = [] {
    auto* made = new ProcessState();
    made->read_brand = &MachineProcessorBrand;
    return made;
  }();
  return *state;
}

namespace internal {

ProfileRecord ParseProfileRecord(std::string_view text) {
  ProfileRecord record;
  bool in_profile = false;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (!line.empty() && line.front() == '[') {
      in_profile = line == "[Profile]";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_profile || eq == std::string::npos)
      continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value =
        Trim(Trim(line.substr(eq + 1)).substr(0, kValueLimit));
    if (key == "config1")
      record.config1 = value;
    else if (key == "config2")
      record.config2 = value;
    else if (key == "config3")
      record.config3 = value;
    else if (key == "config4")
      record.config4 = value;
    else if (key == "config5")
      record.config5 = std::atoi(value.c_str());
  }
  return record;
}

std::string WriteProfileRecord(const ProfileRecord& record) {
  return "[Profile]\r\nconfig1=" + record.config1 +
         "\r\nconfig2=" + record.config2 + "\r\nconfig3=" + record.config3 +
         "\r\nconfig4=" + record.config4 +
         "\r\nconfig5=" + std::to_string(record.config5) + "\r\n";
}

std::string SerialOfVpdPage(std::string_view page) {
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80)
    return std::string();
  size_t length = (static_cast<unsigned char>(page[2]) << 8) |
                  static_cast<unsigned char>(page[3]);
  return Trim(std::string(page.substr(4, length)));
}

}  // namespace internal

CSeqIDGenerator::Inputs CSeqIDGenerator::CollectInputs() {
  const fs::path root = SysfsRoot();
  Inputs inputs;
  inputs.hardware_address = HardwareAddress(root);
  ReadDisk(root, &inputs);
  inputs.brand = ProcessorBrand();
  return inputs;
}

bool CSeqIDGenerator::Generate(uint8_t out[16]) {
  const std::string folder = ProfileFolder();
  int lock_fd = -1;
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    lock_fd = ::open((folder + "/GlobalMgr.db.lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  // One process of the user's works the identity out and writes it; the
  // others wait for it and then read its record. The lock ends with its
  // process, so a process that dies while working holds nobody up; one that
  // takes too long is not waited for.
  bool locked = false;
  if (lock_fd >= 0) {
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(State().mutex);
      wait = State().lock_wait;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!(locked = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Work(out, /*write=*/locked);
  if (lock_fd >= 0) {
    if (locked)
      ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
  }
  return true;
}

void CSeqIDGenerator::GetId(uint8_t out[16]) {
  std::once_flag* once;
  {
    std::lock_guard lock(State().mutex);
    once = State().once.get();
  }
  std::call_once(*once, [this] { Generate(State().identity); });
  std::memcpy(out, State().identity, 16);
}

}  // namespace ZDMacID
