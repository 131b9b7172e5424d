/*
 * Finds a private folder for the install lock files, and probes or takes a lock there with flock.
 * InstallLockDir gives the folder or an empty string, and the other two functions accept either.
 * An empty folder name therefore becomes kUnknown from a probe and -1 from a take. No function
 * here waits for a lock.
 */
#include "kevda/services/update/update_core/update_operation/update_install_operation/install_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {
namespace {

constexpr char kAppFolder[] = "com.halvenor.tavelin";

// A folder of this user that nobody else may enter or change.
bool IsPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder fails S_ISDIR. The mask 077 picks the group
  // and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050 and fails.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string InstallLockDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') {
    UDC_LOG(3) << "no runtime folder for the install locks";
    return std::string();
  }
  if (!IsPrivateDir(runtime)) {
    UDC_LOG(3) << "runtime folder is not private: " << runtime;
    return std::string();
  }
  const std::string dir = std::string(runtime) + "/" + kAppFolder;
  // EEXIST is the usual case after the first call. Such a folder may have any owner or mode, which
  // is why it is checked again below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    UDC_LOG(3) << "cannot make the install lock folder, errno "
               << static_cast<int64_t>(errno);
    return std::string();
  }
  if (!IsPrivateDir(dir)) {
    UDC_LOG(3) << "install lock folder is not private: " << dir;
    return std::string();
  }
  return dir;
}

LockProbe ProbeInstallLock(const std::string& dir, const char* name) {
  if (dir.empty())
    return LockProbe::kUnknown;
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Only a missing file proves that nobody holds the lock. Other errors, such as a link refused by
  // O_NOFOLLOW, tell nothing about a holder.
  if (fd < 0)
    return errno == ENOENT ? LockProbe::kFree : LockProbe::kUnknown;
  LockProbe probe = LockProbe::kUnknown;
  // A flock belongs to the open file description, and the open above made a new one, so a lock
  // held by this same process also shows as held.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    probe = LockProbe::kFree;
  } else if (errno == EWOULDBLOCK) {
    probe = LockProbe::kHeld;
  }
  ::close(fd);
  return probe;
}

int TakeInstallLock(const std::string& dir, const char* name) {
  if (dir.empty())
    return -1;
  const std::string path = dir + "/" + name;
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    UDC_LOG(3) << "cannot open " << name << ", errno "
               << static_cast<int64_t>(errno);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    UDC_LOG(4) << name << " is held by another install";
    ::close(fd);
    return -1;
  }
  // The descriptor is the lock: the file stays on disk after release, so its existence alone means
  // nothing.
  return fd;
}

}  // namespace UPDATE_CORE
