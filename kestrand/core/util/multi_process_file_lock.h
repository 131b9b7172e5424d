// An exclusive lock on "<lock path>.lock" that keeps two processes (or two
// objects of one process) from working on the same files at once. The lock
// is advisory: it holds back only code that takes the same lock.
//
// It is a flock(2) lock, which belongs to the open file: two objects of one
// process each open their own file and so exclude each other, and closing
// some other descriptor of the same file does not drop it. The lock file is
// created when missing and never removed or written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class MultiProcessFileOperateSynchronizer {
 public:
  static constexpr int32_t kDefaultTries = 20;
  static constexpr std::chrono::milliseconds kDefaultPause{1000};

  // `channel` names the lock in the log only. Nothing is touched on disk
  // until the first lockFileOperate.
  MultiProcessFileOperateSynchronizer(
      std::string channel,
      std::string lock_path,
      bool enabled,
      int32_t tries = kDefaultTries,
      std::chrono::milliseconds pause = kDefaultPause);
  ~MultiProcessFileOperateSynchronizer();
  MultiProcessFileOperateSynchronizer(
      const MultiProcessFileOperateSynchronizer&) = delete;
  MultiProcessFileOperateSynchronizer& operator=(
      const MultiProcessFileOperateSynchronizer&) = delete;

  // Tries up to `tries` times, `pause` apart, to take the lock. True when
  // the caller may work: this object holds the lock (also from an earlier
  // call), or locking is disabled. False when the lock file cannot be opened
  // or another holder kept the lock through every try; the caller must not
  // touch the guarded files then.
  bool lockFileOperate();
  // Releases the lock if this object holds it.
  void unlockFileOperate();

  bool isLocked() const { return held_fd_.load() >= 0; }
  std::string lockFilePath() const { return lock_path_ + ".lock"; }

 private:
  // The lock file opened (created when missing), or -1.
  int getLockFileHandle();

  std::atomic<int> held_fd_{-1};
  std::string channel_;
  std::string lock_path_;
  bool enabled_;
  int32_t tries_;
  std::chrono::milliseconds pause_;
  std::mutex mutex_;
};
