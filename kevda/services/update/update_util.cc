#include "kevda/services/update/update_util.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "desktop/app_update/update_install.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/update/update.h"
#include "kevda/services/update/update_log.h"
#include "kevda/util/number_string.h"
#include "util/system/system.h"

namespace UPDATE_CORE {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> RunningArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty())
    args.push_back(current);
  return args;
}

std::vector<std::string> SplitDots(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '.') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

}  // namespace

bool GetAppFullPath(std::string& out) {
  if (Update* entry = Update::GetInstance()) {
    const auto& program_path = entry->GetUpdateConfig().program_path;
    std::string configured = program_path ? program_path() : std::string();
    if (!configured.empty()) {
      out = std::move(configured);
      return true;
    }
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    UDC_LOG(1) << "GetModuleFileNameW failed, error:" << ec.value();
    return false;
  }
  out = exe.string();
  return true;
}

bool GetAppPath(std::string& out) {
  std::string full;
  if (!GetAppFullPath(full))
    return false;
  const fs::path dir = fs::path(full).parent_path();
  if (dir.empty() || dir == fs::path(full))
    return false;
  out = dir.string();
  return true;
}

bool GetVersionSubPath(std::string& out) {
  std::string full;
  if (GetAppFullPath(full) && app_update::FindInstallRoot(full)) {
    // <root>/versions/<version>/bin/<program>
    out = fs::path(full).parent_path().parent_path().filename().string();
    return true;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&GetVersionSubPath), &info) == 0 ||
      !info.dli_fname) {
    UDC_LOG(1) << "GetModuleHandleEx failed, error:" << 0;
    return false;
  }
  std::error_code ec;
  const fs::path library = fs::absolute(info.dli_fname, ec);
  const fs::path dir = library.parent_path();
  if (ec || dir.empty() || dir.filename().empty())
    return false;
  out = dir.filename().string();
  return true;
}

bool RelaunchApp(std::string* error) {
  std::string why;
  const auto refuse = [&] {
    if (error)
      *error = why;
    return false;
  };
  std::string full;
  if (!GetAppFullPath(full)) {
    why = "the running program's path cannot be read";
    return refuse();
  }
  const std::optional<std::string> root = app_update::FindInstallRoot(full);
  if (!root) {
    UDC_LOG(1) << "relaunch refused, the installation is not updatable: "
               << full;
    why = app_update::kNotUpdatableText;
    return refuse();
  }
  const pid_t child = app_update::SpawnProcess(
      app_update::RelaunchArgv(*root, "tavelin", RunningArguments(), getpid()),
      &why);
  UDC_LOG(6) << "relaunch ret:" << static_cast<int64_t>(child);
  if (child <= 0) {
    UDC_LOG(1) << "relaunch failed: " << why;
    return refuse();
  }
  UDC_LOG(6) << "app restart." << static_cast<int64_t>(child);
  TerminateUpdateProcess(0);
  return true;
}

int CompareVersion(const std::string& first, const std::string& second) {
  const std::vector<std::string> a = SplitDots(first);
  const std::vector<std::string> b = SplitDots(second);
  if (a.size() != b.size())
    return 2;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!kevda::IsNumberString(a[i]) || !kevda::IsNumberString(b[i]))
      return 2;
    const int32_t x = kevda::StringToInt32(a[i]);
    const int32_t y = kevda::StringToInt32(b[i]);
    if (y < x)
      return 1;
    if (x < y)
      return -1;
  }
  return 0;
}

std::string VariantToString(const base::variant::Variant* value) {
  return kevda::VariantToString(value);
}

void TerminateUpdateProcess(int exit_code) {
  if (void (*terminate)(int) = kevda::GetRuntimeHooks().terminate_process) {
    terminate(exit_code);
    return;
  }
  base::log::Flush();
  util::system::Terminate(exit_code);
}

}  // namespace UPDATE_CORE
