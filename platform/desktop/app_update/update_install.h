// Installs a signed update package into an updatable installation and
// switches it to the new version:
//
//   <root>/versions/<version>/   one folder per installed version
//   <root>/current               a relative symbolic link to the running one
//
// The package is checked in memory, on the very bytes that are unpacked:
// its signature, the trusted comment's "version:", "file:" and "target:"
// fields, a version strictly newer than the running one and the top folder
// "<package name>-<signed version>". It is unpacked into
// <root>/versions/.staging-<version>-<random> (0700), every file written
// with its mode and flushed, then renamed to versions/<version>;
// "current.new" is written and renamed over "current", and the root
// flushed. Until that last rename, `current` and every installed version
// stay as they were, and a failure removes the staging folder (a staging
// folder left by a killed install is removed by the next one). One install
// at a time per root: a second one is refused while the first holds the
// root's lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_update {

enum class InstallErrorKind {
  kNone,
  kNotUpdatable,          // no installation root
  kInvalidUpdaterFormat,  // not a zip archive (a Windows program, ...)
  kSignature,             // bad signature or fields not bound
  kNotNewer,              // signed version not newer than the running one
  kExtract,               // the package breaks a rule or does not unpack
  kIo,                    // the installation root cannot be written
  kBusy,                  // another install runs
};

inline constexpr char kNotUpdatableText[] =
    "this installation cannot be updated in place";
inline constexpr char kBusyText[] = "an update is already being installed";

struct InstallRequest {
  std::string root;
  std::string package_name = "tavelin";
  // The running application's version.
  std::string running_version;
  // The Base64 of the public-key file and of the package's signature file.
  std::string public_key;
  std::string signature;
  // What the signature must name: "file:" and "target:".
  std::string file_name;
  std::string target;
  // Tests only: called after each unpacked entry, with its number.
  std::function<void(size_t)> on_entry_unpacked;
};

struct InstallResult {
  InstallErrorKind kind = InstallErrorKind::kNone;
  std::string error;
  // On success: the installed version and its folder.
  std::string version;
  std::string version_dir;
  bool ok() const { return kind == InstallErrorKind::kNone; }
};

// Installs the package held in `package`.
InstallResult InstallUpdatePackage(const InstallRequest& request,
                                   std::string_view package);
// Reads the package once from the open file `fd` (from its start, never
// reopened by name) and installs those bytes.
InstallResult InstallUpdatePackageFd(const InstallRequest& request, int fd);

// The installation root of the program at `exe_path` (what /proc/self/exe
// names): <root> when it lies in <root>/versions/<version>/bin/ and
// <root>/current is a symbolic link; nullopt elsewhere (a build tree, a
// system package).
std::optional<std::string> FindInstallRoot(const std::string& exe_path);

// Whether `a` is a newer version than `b` (semantic-version precedence, a
// fourth numeric part as in the shell's full version ranking after the third);
// false when either is no version.
bool IsNewerVersion(std::string_view a, std::string_view b);

// What RemoveOlderVersions did.
struct TidyResult {
  // The version folders no longer among the versions.
  std::vector<std::string> removed;
  // "<version>: <reason>" for each that could not be moved aside (it stays
  // whole, for the next start) or whose files were not all removed (what is
  // left is a staging folder, removed at the next start).
  std::vector<std::string> failed;
  // An install held the versions: nothing was touched.
  bool busy = false;
};

// Removes every installed version older than `running` but the newest of
// them (the one to go back to), and staging folders no install holds.
// Never `running` itself, nor a newer version.
TidyResult RemoveOlderVersions(const std::string& root,
                               std::string_view running);

// The relaunch of the installed version: <root>/current/bin/<package name>,
// the process's arguments after the first as separate elements, then
// "--restart_wait_pid=<pid>".
std::vector<std::string> RelaunchArgv(const std::string& root,
                                      std::string_view package_name,
                                      const std::vector<std::string>& args,
                                      pid_t pid);
// Starts `argv` as a new process (not waited for); its pid, or -1 with
// `error` set.
pid_t SpawnProcess(const std::vector<std::string>& argv, std::string* error);

}  // namespace app_update
