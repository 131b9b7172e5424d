/*
 * Checks the lock by its answers, by the lock file on disk and by the lines it logs. The fixture
 * installs a recording log and gives each test a temporary folder; the rival for the lock is
 * another process running flock, a second object, or several threads. Where a busy lock is
 * expected to refuse, few tries and short pauses keep the wait to milliseconds. The flock and sh
 * programs must be found on the PATH.
 */
#include "kestrand/core/util/multi_process_file_lock.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrand/core/internal/util/kestrand_log.h"
#include "util/file/temp_dir_for_test.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Records the message of each detailed line so that tests can search it; the mutex is needed
// because the threads in the last test log at once.
class LineLog : public kestrand::ILog {
 public:
  int GetLogLevel() override { return kestrand::kLogTrace; }
  void LogLine(const std::string&) override {}
  void LogLevelLine(int, const std::string&) override {}
  void LogDetail(int,
                 const std::string&,
                 int,
                 const std::string&,
                 const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The iterator's own descriptor is in the count each time, so only the difference between two
// counts has meaning.
int OpenDescriptors() {
  int count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// flock(1) of util-linux holding the lock file from another process until
// the test lets it go. It runs in a process group of its own, ended by its
// id.
class OutsideHolder {
 public:
  explicit OutsideHolder(const std::string& lock_file,
                         const std::string& ready_file) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is what lets Release signal the
    // whole group by -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    // The ready file appears only once flock has the lock and starts sh. The path stands in single
    // quotes, so it must not contain one.
    const std::string script = "touch '" + ready_file + "'; exec sleep 60";
    // -o closes the lock descriptor before sh starts, so flock alone holds the lock while it waits
    // for the command.
    std::vector<std::string> args = {"flock", "-x", "-o",  lock_file,
                                     "sh",    "-c", script};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "flock", nullptr, &attr, argv.data(), environ) !=
        0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
    // Waits up to 500 times 10 ms, or about 5 seconds; the test then checks for itself that the
    // file is there.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready_file); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~OutsideHolder() { Release(); }
  bool started() const { return pid_ > 0; }
  void Release() {
    // Skips a failed start or an earlier release; with pid_ at -1, the negated value would name
    // process 1.
    if (pid_ <= 0) {
      return;
    }
    ::kill(-pid_, SIGKILL);
    // Waiting for flock to end makes sure that its descriptor is closed and the lock free before
    // the next step.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class MultiProcessFileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LineLog>();
    kestrand::SetKestrandLog(log_);
  }
  void TearDown() override { kestrand::SetKestrandLog(nullptr); }

  util::file::TempDirForTest dir_;
  std::shared_ptr<LineLog> log_;
};

TEST_F(MultiProcessFileLockTest, FreeLockIsTakenAtOnceAndReleased) {
  const std::string path = dir_.Path("res_1");
  // One attempt and no pause: taken only when the first try takes it.
  MultiProcessFileOperateSynchronizer lock("res", path, true, 1, 0ms);
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  EXPECT_TRUE(lock.lockFileOperate());
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
  EXPECT_TRUE(lock.isLocked());
  EXPECT_TRUE(log_->Has("MultiProcFileOptLock Lock File Success ===== res"));
  lock.unlockFileOperate();
  EXPECT_FALSE(lock.isLocked());
  lock.unlockFileOperate();  // a second release does nothing
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
}

TEST_F(MultiProcessFileLockTest,
       HeldByAnotherProcessAnswersFalseAndLeavesNoDescriptor) {
  const std::string path = dir_.Path("res_2");
  OutsideHolder holder(path + ".lock", dir_.Path("ready"));
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(std::filesystem::exists(dir_.Path("ready")));
  // Taken after the holder has started, so that what the spawn opened or closed does not enter the
  // comparison.
  const int before = OpenDescriptors();
  {
    MultiProcessFileOperateSynchronizer lock("res", path, true, 3, 10ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.lockFileOperate());
    const auto spent = std::chrono::steady_clock::now() - start;
    // A pause follows each failed try, the last too: 3 times 10 ms gives at least 30 ms.
    EXPECT_GE(spent, 30ms);
    EXPECT_LT(spent, 5s);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(log_->Has(
        "MultiProcFileOptLock Lock File : res, break for timeout sleepCount = "
        "3"));
  }
  holder.Release();
  MultiProcessFileOperateSynchronizer again("res", path, true, 3, 10ms);
  EXPECT_TRUE(again.lockFileOperate());
}

TEST_F(MultiProcessFileLockTest, HeldHereKeepsAnotherProcessOut) {
  const std::string path = dir_.Path("res_3");
  auto lock = std::make_unique<MultiProcessFileOperateSynchronizer>(
      "res", path, true, 3, 10ms);
  ASSERT_TRUE(lock->lockFileOperate());
  // flock -n fails with 1 while the lock is held elsewhere.
  const std::string probe = "flock -n '" + path + ".lock' true";
  EXPECT_NE(std::system(probe.c_str()), 0);
  lock.reset();  // destruction releases
  EXPECT_EQ(std::system(probe.c_str()), 0);
}

TEST_F(MultiProcessFileLockTest, TwoObjectsOfOneProcessExcludeEachOther) {
  const std::string path = dir_.Path("res_4");
  MultiProcessFileOperateSynchronizer first("a", path, true, 2, 5ms);
  MultiProcessFileOperateSynchronizer second("b", path, true, 2, 5ms);
  ASSERT_TRUE(first.lockFileOperate());
  EXPECT_TRUE(first.lockFileOperate()) << "a holder asking again keeps it";
  EXPECT_FALSE(second.lockFileOperate());
  first.unlockFileOperate();
  EXPECT_TRUE(second.lockFileOperate());
}

TEST_F(MultiProcessFileLockTest, DisabledTouchesNothing) {
  const std::string path = dir_.Path("res_5");
  MultiProcessFileOperateSynchronizer lock("res", path, false);
  EXPECT_TRUE(lock.lockFileOperate());
  lock.unlockFileOperate();
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  // Even the release logs nothing, since both calls return before the first log line.
  EXPECT_EQ(log_->Count(), 0u);
}

TEST_F(MultiProcessFileLockTest, MissingFolderFailsAtOnce) {
  const std::string path = dir_.Path("missing/res_6");
  // Default tries and pause, 20 and 1000 ms: an answer within 500 ms shows that a failed open is
  // not tried again, not even after one pause.
  MultiProcessFileOperateSynchronizer lock("res", path, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.lockFileOperate());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(log_->Has(
      "MultiProcFileOptLock Get LockFile Channel Exception: res : Failed to "
      "open lock file"));
  EXPECT_TRUE(log_->Has(
      "MultiProcFileOptLock Lock File : res, return for null channel"));
}

// Threads of one process, each with its own object on one path: at most one
// is inside the guarded work at any time.
TEST_F(MultiProcessFileLockTest, ThreadsWithOwnObjectsNeverOverlap) {
  const std::string path = dir_.Path("res_7");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // 2000 tries 1 ms apart give each thread at least 2 seconds to get its turn.
        MultiProcessFileOperateSynchronizer lock("t", path, true, 2000, 1ms);
        if (!lock.lockFileOperate()) {
          continue;
        }
        if (++inside > 1) {
          ++overlaps;
        }
        std::this_thread::sleep_for(200us);
        // Must go down before the unlock, or the next holder could count this thread as still
        // inside.
        --inside;
        ++done;
        lock.unlockFileOperate();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(overlaps, 0);
  // 4 threads times 20 rounds; a round that never got the lock would leave the count below 80.
  EXPECT_EQ(done, 80);
}

}  // namespace
