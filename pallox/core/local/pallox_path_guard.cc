#include "pallox/core/local/pallox_path_guard.h"

#include <filesystem>
#include <system_error>

namespace pallox {

namespace fs = std::filesystem;

bool isPathInsideFolder(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) {
    return false;
  }
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) {
    return false;
  }
  fs::path entry = fs::absolute(path, ec).lexically_normal();
  if (ec) {
    return false;
  }
  if (!entry.has_filename()) {
    entry = entry.parent_path();
  }
  const fs::path name = entry.filename();
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  const fs::path parent = fs::weakly_canonical(entry.parent_path(), ec);
  if (ec) {
    return false;
  }
  // The parent must be the root or lie below it, component by component.
  auto r = root.begin();
  auto p = parent.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) {
      break;  // a trailing separator of the root
    }
    if (p == parent.end() || *p != *r) {
      return false;
    }
  }
  return true;
}

}  // namespace pallox
