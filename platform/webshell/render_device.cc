/*
 * Looks for GPU device nodes by name alone, without opening them; a folder that is missing or
 * unreadable counts as having none.
 */
#include "webshell/render_device.h"

#include <filesystem>
#include <system_error>

namespace webshell {

bool HasGpuDevice(const std::string& device_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(fs::path(device_dir) / "nvidiactl", ec))
    return true;
  for (fs::directory_iterator it(fs::path(device_dir) / "dri", ec), end;
       !ec && it != end; it.increment(ec)) {
    // Searching at position 0 only makes this a prefix test.
    if (it->path().filename().string().rfind("renderD", 0) == 0)
      return true;
  }
  return false;
}

}  // namespace webshell
