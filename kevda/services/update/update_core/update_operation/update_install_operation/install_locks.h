// The two lock files that tell how a silent install is going, in the
// user's runtime folder ($XDG_RUNTIME_DIR/com.halvenor.tavelin/, 0700, the
// files 0600): "installer.lock" is held while the install step runs,
// "upgrade-helper.lock" from a successful install until the process ends.
// They are held with flock, so whoever holds one loses it when it dies, and
// a probe from any process tells a held file from a free or missing one.
#pragma once

#include <string>

namespace UPDATE_CORE {

inline constexpr char kInstallerLockName[] = "installer.lock";
inline constexpr char kUpgradeHelperLockName[] = "upgrade-helper.lock";

// The folder of the lock files, made when missing; empty when there is no
// runtime folder, or the folder is not this user's alone (a link, another
// owner, open to others).
std::string InstallLockDir();

enum class LockProbe {
  kHeld,     // someone holds the file
  kFree,     // missing, or nobody holds it
  kUnknown,  // cannot tell (cannot open it, an unexpected error)
};

// Whether `name` in `dir` is held, without waiting and without making it.
LockProbe ProbeInstallLock(const std::string& dir, const char* name);

// An open, exclusively held lock file; -1 when it could not be made or
// someone else holds it. The caller closes it to let go.
int TakeInstallLock(const std::string& dir, const char* name);

}  // namespace UPDATE_CORE
