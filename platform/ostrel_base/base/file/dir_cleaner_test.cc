/*
 * Tests the directory cleaner on real files with set sizes and modification times. Most tests call
 * the blocking CleanDir and compare the removed and failed lists, and often the directory itself,
 * with what the limit requires. The last one goes through CreateDirCleaner and a file looper, with
 * Reports collecting what the delegate is told. The fixture fills a new temporary directory for
 * each test, and again for each case of the table test.
 */
#include "base/file/dir_cleaner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/file/file_looper_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace base::file {
namespace {

namespace fs = std::filesystem;
using Entity = DirCleaner::CompareEntity;
// An upper bound that is used up only when a report fails to come.
constexpr auto kTimeout = std::chrono::seconds(30);

// Reduces paths to file names, as the temporary directory differs from run to run.
std::vector<std::string> Names(const std::vector<Entity>& entities) {
  std::vector<std::string> names;
  for (const Entity& entity : entities)
    names.push_back(fs::path(entity.path).filename());
  return names;
}

// Lists the top level only, so "sub" and "link" appear as names but the file inside "sub" does
// not.
std::set<std::string> Remaining(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename());
  return names;
}

// Three 100-byte files, oldest first a, c, b, beside things that a cleaner
// leaves alone: a sub-directory with a big file and a link.
class DirCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override { Populate(); }

  // Start returns false without a file looper; this member provides one while the test runs.
  FileLooperForTest file_looper_;

  // A fresh directory with the files above.
  void Populate() {
    // Replaces any earlier directory, so files removed by one case are back for the next.
    dir_ = std::make_unique<util::file::TempDirForTest>();
    WriteWithMtime("a.log", 1000);
    WriteWithMtime("b.log", 3000);
    WriteWithMtime("c.log", 2000);
    dir_->Write("sub/big", std::string(10000, 'x'));
    fs::create_symlink(dir_->Path("a.log"), dir_->Path("link"));
  }

  void WriteWithMtime(const std::string& name, time_t seconds) {
    const std::string path = dir_->Write(name, std::string(100, 'x'));
    // Access time, then modification time. The extra half second gives the latter a millisecond
    // part: 1000 s and 500000000 ns must be read as 1000500 ms.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  DirCleaner::Request MakeRequest(uint64_t max_size) const {
    DirCleaner::Request request;
    request.dir = dir_->path();
    request.max_size = max_size;
    return request;
  }

  std::unique_ptr<util::file::TempDirForTest> dir_;
};

TEST_F(DirCleanerTest, RemovesInOrderUntilWithinTheLimit) {
  auto by_name_descending = [](const Entity& a, const Entity& b) {
    return a.path > b.path;
  };
  // The three files add up to 300 bytes. With a limit of 150, removing a leaves 200, still too
  // much, and removing c leaves 100. With a limit of 200 one removal is enough, because a total
  // equal to the limit is within it. The 10000 bytes in "sub" never count, or the 300 case would
  // remove files.
  const struct {
    uint64_t max_size;
    DirCleaner::Compare compare;
    std::vector<std::string> removed;
  } cases[] = {
      {150, nullptr, {"a.log", "c.log"}},  // oldest first by default
      {150, by_name_descending, {"c.log", "b.log"}},
      {200, nullptr, {"a.log"}},
      {300, nullptr, {}},  // within the limit already
      {0, nullptr, {"a.log", "c.log", "b.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_size);
    Populate();
    DirCleaner::Request request = MakeRequest(c.max_size);
    request.compare = c.compare;
    std::vector<Entity> removed, failed;
    EXPECT_EQ(CleanDir(request, removed, failed), 0);
    EXPECT_EQ(Names(removed), c.removed);
    EXPECT_TRUE(failed.empty());
    for (const std::string& name : c.removed)
      EXPECT_FALSE(fs::exists(dir_->Path(name)));
    EXPECT_TRUE(fs::exists(dir_->Path("sub/big")));
    EXPECT_TRUE(fs::is_symlink(dir_->Path("link")));
  }
}

TEST_F(DirCleanerTest, EntitiesCarrySizeAndModificationTime) {
  // 300 bytes against 250: exactly one file has to go, the oldest.
  DirCleaner::Request request = MakeRequest(250);
  std::vector<Entity> seen;
  // Recording the arguments shows that the caller's order is really used.
  request.compare = [&](const Entity& a, const Entity& b) {
    seen.push_back(a);
    return a.mtime_ms < b.mtime_ms;
  };
  std::vector<Entity> removed, failed;
  ASSERT_EQ(CleanDir(request, removed, failed), 0);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, dir_->Path("a.log"));
  EXPECT_EQ(removed[0].size, 100u);
  EXPECT_EQ(removed[0].mtime_ms, 1000500u);
  EXPECT_FALSE(seen.empty());
}

TEST_F(DirCleanerTest, RefusesWhatCannotBeRead) {
  std::vector<Entity> removed, failed;
  DirCleaner::Request request = MakeRequest(0);
  request.dir = dir_->Path("missing");
  EXPECT_EQ(CleanDir(request, removed, failed), ENOENT);
  request.dir = "";
  EXPECT_EQ(CleanDir(request, removed, failed), ENOENT);
  // The default limit removes nothing.
  request = DirCleaner::Request();
  request.dir = dir_->path();
  EXPECT_EQ(CleanDir(request, removed, failed), 0);
  EXPECT_TRUE(removed.empty());

  const std::atomic<bool> cancelled{true};
  // The flag is looked at before each removal, so one that is already set leaves every file in
  // place, although a limit of 0 asks for all of them to go.
  EXPECT_EQ(CleanDir(MakeRequest(0), removed, failed, &cancelled), ECANCELED);
  EXPECT_EQ(Remaining(dir_->path()),
            (std::set<std::string>{"a.log", "b.log", "c.log", "sub", "link"}));
}

TEST_F(DirCleanerTest, FilesThatCannotBeRemovedAreReportedAsFailed) {
  // Nobody may write the folder. Root may remove anything, so as root the
  // cleaning runs in a child that has given up root for an unprivileged user.
  fs::permissions(
      dir_->path(),
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
      fs::perm_options::remove);
  // The unprivileged child is neither owner nor group of the folder, so it needs these rights to
  // list it and to stat the files. Unlinking needs write permission on the folder, which stays
  // off.
  fs::permissions(dir_->path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  // Gives a plain bool, because a test failure noted in the child process would not reach the
  // parent. No removal succeeds, so the total stays at 300 and all three files are tried, oldest
  // first.
  const auto clean = [&] {
    std::vector<Entity> removed, failed;
    const bool ok =
        CleanDir(MakeRequest(150), removed, failed) == 0 && removed.empty() &&
        Names(failed) == std::vector<std::string>{"a.log", "c.log", "b.log"};
    return ok;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(clean());
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // Groups go first: once the user ID is given up, the process may no longer change them. The
    // child leaves through _exit, which skips the parent's exit handlers and destructors and so
    // leaves the temporary directory to the parent.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    ::_exit(clean() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not give up root";
}

// Filled on the file looper and read on the test thread, hence the lock and the condition
// variable.
class Reports : public DirCleaner::Delegate {
 public:
  void OnDirCleanComplete(DirCleaner*,
                          std::vector<Entity> removed,
                          std::vector<Entity>) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(Names(removed));
    changed_.notify_all();
  }
  std::vector<std::vector<std::string>> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // Waits for at least `count`, so reports that came before the call are not missed. The result
    // holds every report so far, not just the new ones.
    EXPECT_TRUE(changed_.wait_for(lock, kTimeout,
                                  [&] { return reports_.size() >= count; }));
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> reports_;
};

TEST_F(DirCleanerTest, CleanerReportsOncePerStartAndStartsAgain) {
  Reports reports;
  auto cleaner = CreateDirCleaner(
      std::make_unique<DirCleaner::Request>(MakeRequest(250)), &reports);
  ASSERT_NE(cleaner, nullptr);
  ASSERT_TRUE(cleaner->Start());
  EXPECT_EQ(reports.WaitFor(1),
            (std::vector<std::vector<std::string>>{{"a.log"}}));
  // Older than the rest. With a gone, b, c and d make 300 bytes again, so the second run removes d
  // alone.
  WriteWithMtime("d.log", 500);
  ASSERT_TRUE(cleaner->Start());
  EXPECT_EQ(reports.WaitFor(2),
            (std::vector<std::vector<std::string>>{{"a.log"}, {"d.log"}}));

  cleaner->Stop();
  EXPECT_FALSE(cleaner->Start());
  cleaner.reset();
  // Two reports are already there, so this returns at once; the size shows that stopping and
  // destroying the cleaner added none.
  EXPECT_EQ(reports.WaitFor(2).size(), 2u);

  auto missing = std::make_unique<DirCleaner::Request>(MakeRequest(0));
  missing->dir = dir_->Path("missing");
  cleaner = CreateDirCleaner(std::move(missing), &reports);
  cleaner->Start();
  // The directory cannot be read, and the delegate still hears of it, with an empty list.
  EXPECT_EQ(reports.WaitFor(3).back(),
            std::vector<std::string>{});  // still one report

  EXPECT_EQ(CreateDirCleaner(nullptr, &reports), nullptr);
  EXPECT_EQ(CreateDirCleaner(std::make_unique<DirCleaner::Request>(), nullptr),
            nullptr);
}

}  // namespace
}  // namespace base::file
