/*
 * Takes and releases a flock on the lock file and keeps its descriptor as the sign of holding it.
 * lockFileOperate opens the file, tries without blocking until it succeeds or gives up, and stores
 * the descriptor; unlockFileOperate, also called by the destructor, takes it back and closes it. A
 * failed open or a lock not won is logged and answered with false.
 */
#include "kestrand/core/util/multi_process_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "kestrand/core/internal/util/kestrand_log.h"

// A count below 1 becomes 1, so that even 0 or -3 leaves one try.
MultiProcessFileOperateSynchronizer::MultiProcessFileOperateSynchronizer(
    std::string channel,
    std::string lock_path,
    bool enabled,
    int32_t tries,
    std::chrono::milliseconds pause)
    : channel_(std::move(channel)),
      lock_path_(std::move(lock_path)),
      enabled_(enabled),
      tries_(tries < 1 ? 1 : tries),
      pause_(pause) {}

MultiProcessFileOperateSynchronizer::~MultiProcessFileOperateSynchronizer() {
  unlockFileOperate();
}

int MultiProcessFileOperateSynchronizer::getLockFileHandle() {
  try {
    const std::string path = lockFilePath();
    KS_INFO("MultiProcFileOptLock getLockChannel: %s, lockFilePath = %s",
            channel_.c_str(), path.c_str());
    // No O_TRUNC: the file carries nothing, and another holder may have it
    // open. O_NOFOLLOW: a link planted in its place is not followed.
    int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      throw std::runtime_error("Failed to open lock file");
    }
    return fd;
  } catch (const std::exception& e) {
    KS_ERROR("MultiProcFileOptLock Get LockFile Channel Exception: %s : %s",
             channel_.c_str(), e.what());
  } catch (...) {
    KS_ERROR("Unknown exception occurred");
  }
  return -1;
}

bool MultiProcessFileOperateSynchronizer::lockFileOperate() {
  if (!enabled_) {
    return true;
  }
  // Held through the sleeps as well: with the defaults, an unlock from another thread may wait
  // about 20 times 1000 ms, or 20 seconds. isLocked does not take it.
  std::lock_guard<std::mutex> guard(mutex_);
  // Locks are not counted: after two successful calls one unlock lets go.
  if (held_fd_.load() >= 0) {
    return true;
  }
  try {
    const int fd = getLockFileHandle();
    if (fd < 0) {
      KS_ERROR("MultiProcFileOptLock Lock File : %s, return for null channel",
               channel_.c_str());
      return false;
    }
    for (int32_t attempt = 0; attempt < tries_; ++attempt) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held_fd_.exchange(fd);
        KS_INFO("MultiProcFileOptLock Lock File Success ===== %s",
                channel_.c_str());
        return true;
      }
      // Only a busy lock or an interrupted call is tried again; another error ends the loop at
      // once.
      if (errno != EWOULDBLOCK && errno != EINTR) {
        break;
      }
      std::this_thread::sleep_for(pause_);
    }
    KS_INFO(
        "MultiProcFileOptLock Lock File : %s, break for timeout sleepCount = "
        "%s",
        channel_.c_str(), std::to_string(tries_).c_str());
    ::close(fd);
  } catch (const std::exception& e) {
    KS_ERROR("MultiProcFileOptLock Lock File Fail : %s Exception: %s",
             channel_.c_str(), e.what());
  }
  return false;
}

void MultiProcessFileOperateSynchronizer::unlockFileOperate() {
  if (!enabled_) {
    return;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Cleared first, so that a second unlock finds -1 and cannot close a descriptor number reused
  // since.
  const int fd = held_fd_.exchange(-1);
  if (fd < 0) {
    return;
  }
  // Unlocked explicitly, since closing alone would leave the lock in place while a forked child
  // still has the same open file.
  if (::flock(fd, LOCK_UN) != 0) {
    KS_ERROR("MultiProcFileOptLock Unlock File failed for %s with error: %s",
             channel_.c_str(), std::to_string(errno).c_str());
  }
  if (::close(fd) != 0) {
    KS_ERROR("MultiProcFileOptLock Close Handle failed for %s with error: %s",
             channel_.c_str(), std::to_string(errno).c_str());
  }
  KS_INFO("MultiProcFileOptLock Unlock File : %s", channel_.c_str());
}
