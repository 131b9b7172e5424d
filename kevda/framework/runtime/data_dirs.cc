#include "kevda/framework/runtime/data_dirs.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "kevda/framework/interfaces/account.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

// Appended to the user id before hashing. Existing user directories are
// found again only with the same salt: never change it.
constexpr char kUserDirSalt[] = "Vp7Ld2QxRt9Ke4Wn";

// Getters run on several loopers at once; one lock guards every path.
struct DirState {
  std::mutex mutex;
  // Recorded by InitEnvironmentDirs.
  std::string app_dir;
  std::string temp_dir;
  std::string global_dir;
  std::string global_database_dir;
  std::string users_dir;
  // Filled on first use.
  std::string global_cached;
  std::string global_database_cached;
  std::string global_preferences_cached;
  std::string users_cached;
  std::string temp_cached;
  std::string log_cached;
  std::string user_id;
  std::string user_dir;
};

// Never destroyed: the exit handlers of a process that ends with the runtime
// still started (scope singletons, services) read these paths while the
// statics go, and a freed path would make folders of whatever it then holds.
DirState& State() {
  static DirState* const state = new DirState;
  return *state;
}

// Computes `cached` from `compute()` once, then makes sure it exists.
template <typename Compute>
std::string CachedDir(std::string DirState::*cached, Compute compute) {
  DirState& state = State();
  std::string path;
  {
    std::lock_guard lock(state.mutex);
    if ((state.*cached).empty())
      state.*cached = compute(state);
    path = state.*cached;
  }
  if (!path.empty())
    util::file::EnsureDirExist(path);
  return path;
}

std::string WithSlashOrEmpty(const std::string& path) {
  return path.empty() ? std::string()
                      : util::file::EnsureDirPathWithSlash(path);
}

std::optional<std::string> UserChildDir(const char* child) {
  std::optional<std::string> user_dir = GetCurrentUserDirPath();
  if (!user_dir)
    return std::nullopt;
  std::string path = util::file::MakeChildDirPath(*user_dir, child);
  util::file::EnsureDirExist(path);
  return path;
}

}  // namespace

void InitEnvironmentDirs(const std::string& app_directory,
                         const std::string& temp_directory) {
  DirState& state = State();
  std::lock_guard lock(state.mutex);
  // A new start-up: forget every path of the previous one.
  for (std::string* path :
       {&state.app_dir, &state.temp_dir, &state.global_dir,
        &state.global_database_dir, &state.users_dir, &state.global_cached,
        &state.global_database_cached, &state.global_preferences_cached,
        &state.users_cached, &state.temp_cached, &state.log_cached,
        &state.user_id, &state.user_dir}) {
    path->clear();
  }
  if (app_directory.empty()) {
    KLOG(1) << "empty app directory, data directories are unavailable";
  }
  state.app_dir = WithSlashOrEmpty(app_directory);
  state.temp_dir = WithSlashOrEmpty(temp_directory);
  if (!state.app_dir.empty()) {
    state.global_dir = util::file::MakeChildDirPath(state.app_dir, "Global");
    state.global_database_dir =
        util::file::MakeChildDirPath(state.global_dir, "Database");
    state.users_dir = util::file::MakeChildDirPath(state.app_dir, "Users");
  }
}

std::string GetGlobalDirPath() {
  return CachedDir(&DirState::global_cached,
                   [](DirState& s) { return WithSlashOrEmpty(s.global_dir); });
}

std::string GetGlobalDatabaseDirPath() {
  return CachedDir(&DirState::global_database_cached, [](DirState& s) {
    return WithSlashOrEmpty(s.global_database_dir);
  });
}

std::string GetGlobalPreferencesDirPath() {
  return CachedDir(&DirState::global_preferences_cached, [](DirState& s) {
    return s.global_dir.empty() ? std::string()
                                : WithSlashOrEmpty(util::file::MakeChildDirPath(
                                      s.global_dir, "Preferences"));
  });
}

std::string GetUsersDirPath() {
  return CachedDir(&DirState::users_cached,
                   [](DirState& s) { return WithSlashOrEmpty(s.users_dir); });
}

std::string GetTempDirPath() {
  return CachedDir(&DirState::temp_cached,
                   [](DirState& s) { return s.temp_dir; });
}

std::string GetLogDirectoryPath() {
  return CachedDir(&DirState::log_cached, [](DirState&) {
    return WithSlashOrEmpty(base::log::GetLogDir());
  });
}

std::string UserDirectoryName(const std::string& user_id) {
  if (user_id.empty())
    return {};
  return util::crypto::Md5(user_id + kUserDirSalt);
}

std::optional<std::string> GetCurrentUserDirPath() {
  AccountReader* service = QueryAccountReader();
  std::optional<AccountInfo> info =
      service ? service->GetAccountInfo() : std::nullopt;
  if (!info) {
    KLOG(1) << "cannot get account info, maybe not login?";
    return std::nullopt;
  }
  const std::string& user_id = info->user_id();
  // Without a user id every user would share one directory (or the working
  // directory would be used): refuse.
  if (user_id.empty()) {
    KLOG(1) << "empty user id, no user directory";
    return std::nullopt;
  }
  std::string users_dir = GetUsersDirPath();
  if (users_dir.empty()) {
    KLOG(1) << "data directories not recorded, no user directory";
    return std::nullopt;
  }
  DirState& state = State();
  std::string path;
  {
    std::lock_guard lock(state.mutex);
    if (user_id == state.user_id && !state.user_dir.empty())
      return state.user_dir;
    state.user_id = user_id;
    state.user_dir =
        util::file::MakeChildDirPath(users_dir, UserDirectoryName(user_id));
    path = state.user_dir;
  }
  util::file::EnsureDirExist(path);
  return path;
}

std::optional<std::string> GetCurrentUserDatabaseDirPath() {
  return UserChildDir("Database");
}

std::optional<std::string> GetCurrentUserPreferencesDirPath() {
  return UserChildDir("Preferences");
}

namespace env_util {

std::string GetTempDirPath() {
  return kevda::GetTempDirPath();
}

// The shell names the same two folders (its data directories); both sides
// follow the desktop framework's rule for the application identifier.
constexpr char kAppIdentifier[] = "com.halvenor.tavelin";

std::string DefaultAppDirectory() {
  const char* data_home = ::getenv("XDG_DATA_HOME");
  if (data_home && *data_home == '/')
    return std::string(data_home) + "/" + kAppIdentifier;
  const char* home = ::getenv("HOME");
  if (!home || *home != '/')
    return {};  // never fall back to the working directory
  return std::string(home) + "/.local/share/" + kAppIdentifier;
}

std::string DefaultTempDirectory() {
  const char* runtime_dir = ::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && *runtime_dir == '/')
    return std::string(runtime_dir) + "/" + kAppIdentifier;
  // Never the shared temporary folder itself: a folder named for this user.
  const char* tmpdir = ::getenv("TMPDIR");
  const std::string base = tmpdir && *tmpdir == '/' ? tmpdir : "/tmp";
  return base + "/" + kAppIdentifier + "-" + std::to_string(::getuid());
}

}  // namespace env_util

}  // namespace kevda
