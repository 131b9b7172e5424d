// Facts about the machine and the running process.
#pragma once

#include <cstdint>
#include <string>

namespace util::deviceinfo {

// Logical processors available to the process (at least 1).
int GetLogicalCpuCount();
// The operating system's name, e.g. "Linux".
std::string GetOSName();
// The distribution's name and version with the kernel release, e.g.
// "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64".
std::string GetOSVersion();
// The host name.
std::string GetDeviceName();
// Maker and model as the firmware reports them; empty when unknown.
std::string GetManufacture();
std::string GetDeviceModel();
// A stable id of this machine: a digest of the system's machine id, so the
// raw id never leaves the machine.
std::string GetUniqueDeviceId();
// The machine's model as the firmware names it (DMI product name, or the
// device tree's model on boards without DMI); empty when unknown.
std::string GetDeviceModelName();
// The signature of the program's package. Linux programs carry none (a
// distribution signs its package lists, not the installed files), so this is
// always empty: there is nothing to vouch for the installed program.
std::string GetSignature();
// The SSID of the Wi-Fi network a wireless interface of this network
// namespace is connected to, from the kernel's nl80211 interface; empty
// without Wi-Fi or without a connection. Bytes that are not UTF-8 are
// written as \xNN.
std::string GetWifiSSID();
// Always false: this is not Windows.
bool IsWin11OrLater();
// A random key of this user on this machine (64 hexadecimal digits), made on
// first use and kept in "ostrel_base/device_key" under the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share), readable by the user alone. Empty
// when it can be neither read nor made; a damaged key file is left alone.
std::string GetSystemEncryptKey();

// Resident memory of this process in bytes.
uint64_t GetProcessUsageMemorySize();
// Free (available) and total physical memory in bytes.
void GetSystemMemoryInfo(double* free_bytes, double* total_bytes);

// The space of the volume that holds a path, in bytes.
struct DiskSpaceInfo {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // what an unprivileged user may still write
};

// False (and `info` zeroed) when `path` cannot be asked about.
bool GetDiskSpace(const std::string& path, DiskSpaceInfo* info);

}  // namespace util::deviceinfo
