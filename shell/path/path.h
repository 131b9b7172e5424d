// Every folder the shell works with, by kind, decided in this one place.
//
// The bases are the desktop framework's path variables for the application
// identifier kAppIdentifier, so that capability scopes ("$APPDATA/**",
// "$TEMP/**") and the shell's own files name the same folders:
//   AppRoot    $APPDATA ($XDG_DATA_HOME/com.halvenor.tavelin)
//   Temp       $TEMP ($XDG_RUNTIME_DIR/com.halvenor.tavelin, the user's own,
//              mode 0700)
//   Downloads  the XDG download folder
// Below AppRoot: Global/{Packages,Assets,Database,Logs,Caches,Preferences},
// Users/<id>/Database. The library's data strings are set from AppRoot and
// Temp, never from a second rule.
#pragma once

#include <string>
#include <string_view>

#include "bridge/shell_error.h"

namespace tavelin::path {

inline constexpr char kAppIdentifier[] = "com.halvenor.tavelin";

enum class AppDirKind {
  kDownloads,
  kProgramDir,
  kVersionDir,
  kAppRoot,
  kGlobal,
  kGlobalPackages,
  kGlobalAssets,
  kGlobalDatabase,
  kGlobalLogs,
  kGlobalCaches,
  kGlobalPreferences,
  kUsers,
  kUser,
  kUserDatabase,
  kTemp,
};

// The absolute path of `kind`; `user_id` counts for kUser and kUserDatabase
// only (an empty id adds no component). UnknownPath when the base folder or
// the executable's path cannot be had, and InvalidParamWithNameValue
// "user_id" for an id that is not one plain path component. Creates no
// folder, except that the framework makes the private Temp folder.
ShellResult<std::string> resolve_app_dir(AppDirKind kind,
                                         std::string_view user_id = {});

// The login policy files an administrator (or the user) may place:
// "tavelin/policies/login.json" below the configuration folders. The
// machine's is under the first folder of $XDG_CONFIG_DIRS (default
// /etc/xdg) that holds one, or under the first folder when none does; the
// user's is under $XDG_CONFIG_HOME (default ~/.config). Relative folders
// are ignored, as the XDG rules say. UnknownPath when no absolute base is
// known. The library checks the files' owners before it reads them.
enum class LoginPolicyScope { kMachine, kUser };
inline constexpr char kLoginPolicySubPath[] = "tavelin/policies/login.json";
ShellResult<std::string> login_policy_file(LoginPolicyScope scope);

// The executable's folder joined with `sub_path` (when not empty); writes
// the Info line "resources_dir:" + path.
ShellResult<std::string> resources_dir(std::string_view sub_path);

// Makes the versioned program folder the current directory (failures are
// ignored). On Linux the library search path is the loader's business: the
// shell loads its library by absolute path.
void set_version_dll_directory();

}  // namespace tavelin::path
