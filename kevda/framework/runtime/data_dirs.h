// The data directories of kevda. Everything lives under the application
// directory that the application layer passes at start-up: a part shared by
// all users (Global) and one directory per signed-in user under Users, named
// by a digest of the user id.
//
//   <app>/Global/            <app>/Global/Database/   <app>/Global/Preferences/
//   <app>/Users/<md5(user id + salt)>/{Database,Preferences}
//
// Getters are safe from any thread and create the directory they return.
// Before InitEnvironmentDirs (or with an empty application directory) they
// return empty text, which callers treat as "not available".
#pragma once

#include <optional>
#include <string>

namespace kevda {

// Records the directories for this start-up; creates nothing. A new call
// (a new start-up) forgets the paths cached by the previous one.
void InitEnvironmentDirs(const std::string& app_directory,
                         const std::string& temp_directory);

// With a trailing separator.
std::string GetGlobalDirPath();
std::string GetGlobalDatabaseDirPath();
std::string GetGlobalPreferencesDirPath();
std::string GetUsersDirPath();
std::string GetTempDirPath();
std::string GetLogDirectoryPath();

// The signed-in user's directory; empty when nobody is signed in, the user id
// is empty, or the directories are not recorded.
std::optional<std::string> GetCurrentUserDirPath();
std::optional<std::string> GetCurrentUserDatabaseDirPath();
std::optional<std::string> GetCurrentUserPreferencesDirPath();

// The name of a user's directory: the MD5 text of the user id followed by
// the directory salt. Empty for an empty user id.
std::string UserDirectoryName(const std::string& user_id);

namespace env_util {

std::string GetTempDirPath();

// Desktop defaults for RuntimeStartupConfig, the folders the shell names
// $APPDATA and $TEMP: $XDG_DATA_HOME/com.halvenor.tavelin (or
// ~/.local/share/com.halvenor.tavelin), and
// $XDG_RUNTIME_DIR/com.halvenor.tavelin (or, without a runtime directory,
// <$TMPDIR or /tmp>/com.halvenor.tavelin-<uid>). Without a trailing
// separator; relative XDG values are ignored.
std::string DefaultAppDirectory();
std::string DefaultTempDirectory();

}  // namespace env_util

}  // namespace kevda
