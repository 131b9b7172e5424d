#include "path/path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "log/shell_log.h"
#include "tavelin/build_info.h"
#include "webshell/base_directory.h"

namespace tavelin::path {

namespace {

constexpr char kLogFile[] = "path/path";

std::optional<std::filesystem::path> ExecutableFolder() {
  std::error_code error;
  std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty() || !exe.has_parent_path())
    return std::nullopt;
  return exe.parent_path();
}

ShellResult<std::string> Base(webshell::BaseDirectory base) {
  std::optional<std::string> dir =
      webshell::ResolveBaseDirectory(base, kAppIdentifier);
  if (!dir)
    return ShellError::UnknownPath();
  return *dir;
}

// A user id names one folder below Users: never a separator, "." or "..".
bool IsPlainComponent(std::string_view id) {
  return id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The absolute folders of a colon-separated list, in order.
std::vector<std::string> AbsoluteFolders(std::string_view list) {
  std::vector<std::string> folders;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    std::string_view folder = list.substr(0, colon);
    if (!folder.empty() && folder.front() == '/')
      folders.emplace_back(folder);
    list.remove_prefix(colon == std::string_view::npos ? list.size()
                                                       : colon + 1);
  }
  return folders;
}

std::string EnvOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

ShellResult<std::string> login_policy_file(LoginPolicyScope scope) {
  if (scope == LoginPolicyScope::kUser) {
    std::string home = EnvOr("XDG_CONFIG_HOME");
    if (home.empty() || home.front() != '/') {
      home = EnvOr("HOME");
      if (home.empty() || home.front() != '/')
        return ShellError::UnknownPath();
      home += "/.config";
    }
    return (std::filesystem::path(home) / kLoginPolicySubPath).string();
  }
  std::vector<std::string> dirs = AbsoluteFolders(EnvOr("XDG_CONFIG_DIRS"));
  if (dirs.empty())
    dirs.push_back("/etc/xdg");
  for (const std::string& dir : dirs) {
    const std::filesystem::path file =
        std::filesystem::path(dir) / kLoginPolicySubPath;
    std::error_code error;
    if (std::filesystem::exists(file, error))
      return file.string();
  }
  return (std::filesystem::path(dirs[0]) / kLoginPolicySubPath).string();
}

ShellResult<std::string> resources_dir(std::string_view sub_path) {
  std::optional<std::filesystem::path> folder = ExecutableFolder();
  if (!folder)
    return ShellError::UnknownPath();
  std::filesystem::path dir = *folder;
  if (!sub_path.empty())
    dir /= sub_path;
  log::shell_log(log::kInfo, kLogFile, "resources_dir:" + dir.string());
  return dir.string();
}

ShellResult<std::string> resolve_app_dir(AppDirKind kind,
                                         std::string_view user_id) {
  switch (kind) {
    case AppDirKind::kDownloads:
      return Base(webshell::BaseDirectory::kDownload);
    case AppDirKind::kProgramDir:
      return resources_dir({});
    case AppDirKind::kVersionDir:
      return resources_dir(build_info::kAppFullVersion);
    case AppDirKind::kTemp:
      return Base(webshell::BaseDirectory::kTemp);
    default:
      break;
  }
  if ((kind == AppDirKind::kUser || kind == AppDirKind::kUserDatabase) &&
      !IsPlainComponent(user_id)) {
    return ShellError::InvalidParamWithNameValue("user_id",
                                                 std::string(user_id));
  }
  ShellResult<std::string> root = Base(webshell::BaseDirectory::kAppData);
  if (!root)
    return root;
  std::filesystem::path dir = root.value();
  switch (kind) {
    case AppDirKind::kAppRoot:
      break;
    case AppDirKind::kGlobal:
      dir /= "Global";
      break;
    case AppDirKind::kGlobalPackages:
      dir = dir / "Global" / "Packages";
      break;
    case AppDirKind::kGlobalAssets:
      dir = dir / "Global" / "Assets";
      break;
    case AppDirKind::kGlobalDatabase:
      dir = dir / "Global" / "Database";
      break;
    case AppDirKind::kGlobalLogs:
      dir = dir / "Global" / "Logs";
      break;
    case AppDirKind::kGlobalCaches:
      dir = dir / "Global" / "Caches";
      break;
    case AppDirKind::kGlobalPreferences:
      dir = dir / "Global" / "Preferences";
      break;
    case AppDirKind::kUsers:
      dir /= "Users";
      break;
    case AppDirKind::kUser:
    case AppDirKind::kUserDatabase:
      dir /= "Users";
      if (!user_id.empty())
        dir /= user_id;
      if (kind == AppDirKind::kUserDatabase)
        dir /= "Database";
      break;
    default:
      return ShellError::UnknownPath();
  }
  return dir.string();
}

void set_version_dll_directory() {
  std::optional<std::filesystem::path> folder = ExecutableFolder();
  if (!folder)
    return;
  const std::filesystem::path versioned = *folder / build_info::kAppFullVersion;
  std::error_code ignored;
  std::filesystem::current_path(versioned, ignored);
}

}  // namespace tavelin::path
