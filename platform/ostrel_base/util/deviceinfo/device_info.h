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
// Resident memory of this process in bytes.
uint64_t GetProcessUsageMemorySize();
// Free (available) and total physical memory in bytes.
void GetSystemMemoryInfo(double* free_bytes, double* total_bytes);

}  // namespace util::deviceinfo
