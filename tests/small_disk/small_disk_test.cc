// The base layer on a file system that fills up: run only by
// run_on_small_disk.sh, which mounts a small tmpfs of this program's own and
// names it in TAVELIN_SMALL_DISK.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/dwelp_format.h"
#include "base/log/line_cache.h"
#include "base/log/log.h"
#include "base/log/log_testing.h"
#include "base/log/log_writer.h"

namespace {

namespace fs = std::filesystem;

// A folder of this test on the small disk, with a filler that takes the
// room the test wants taken.
class SmallDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* disk = std::getenv("TAVELIN_SMALL_DISK");
    ASSERT_TRUE(disk && *disk)
        << "run through tests/small_disk/run_on_small_disk.sh";
    dir_ = fs::path(disk) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    filler_ = (fs::path(disk) / "filler").string();
  }
  void TearDown() override {
    Free();
    fs::remove_all(dir_);
  }

  static uint64_t Available(const std::string& path) {
    struct statvfs st {};
    if (statvfs(path.c_str(), &st) != 0)
      return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Takes all but `leave` bytes of what is free.
  void Fill(uint64_t leave) {
    Free();
    const uint64_t free_now = Available(dir_.string());
    ASSERT_GT(free_now, leave);
    const int fd = open(filler_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(free_now - leave)), 0);
    close(fd);
    ASSERT_LE(Available(dir_.string()), leave + 4096);
  }
  void Free() { unlink(filler_.c_str()); }

  fs::path dir_;
  std::string filler_;
};

using LineCacheOnASmallDisk = SmallDiskTest;

// A ring the disk cannot back is refused when it is made, not met later as
// a fault in the middle of a write (which ends the whole process).
TEST_F(LineCacheOnASmallDisk, AFullDiskRefusesTheRingInsteadOfFaulting) {
  const std::string path = (dir_ / "ring").string();
  Fill(32 << 10);
  base::log::LineCache cache;
  EXPECT_FALSE(cache.Open(path, 1 << 20));
  EXPECT_FALSE(cache.is_open());
  // What part of it was reserved was given back.
  EXPECT_GT(Available(dir_.string()), 16u << 10);

  Free();
  ASSERT_TRUE(cache.Open(path, 1 << 20));
  Fill(0);
  // Every page of the ring was backed when it was made: filling it on a
  // full disk writes each record.
  const std::string record(1000, 'r');
  size_t appended = 0;
  while (cache.Append(record))
    ++appended;
  EXPECT_GT(appended, 1000u);
  cache.Close();
  EXPECT_EQ(base::log::LineCache::Recover(path).size(), appended);
}

// A ring left with holes (made before its blocks were reserved, or punched
// since) is taken over only once they can be filled; until then its
// records stay in the file for a start with room.
TEST_F(LineCacheOnASmallDisk, ARingWithHolesIsAdoptedOnlyWithRoom) {
  const std::string path = (dir_ / "ring").string();
  const uint64_t size = 64 + (uint64_t{1} << 20);
  {
    base::log::LineCache cache;
    ASSERT_TRUE(cache.Open(path, 1 << 20));
    for (const char* r : {"one", "two", "three"})
      ASSERT_TRUE(cache.Append(r));
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8192,
                      static_cast<off_t>(size - 8192)),
            0);
  close(fd);

  Fill(16 << 10);
  base::log::LineCache cache;
  std::vector<std::string> records;
  EXPECT_FALSE(cache.Adopt(path, 1 << 20, &records));
  EXPECT_EQ(base::log::LineCache::Recover(path),
            (std::vector<std::string>{"one", "two", "three"}));

  Free();
  ASSERT_TRUE(cache.Adopt(path, 1 << 20, &records));
  EXPECT_EQ(records, (std::vector<std::string>{"one", "two", "three"}));
  Fill(0);
  const std::string record(1000, 'r');
  size_t appended = 0;
  while (cache.Append(record))
    ++appended;
  EXPECT_GT(appended, 1000u);
}

// The logger on a disk that fills during a run: it goes on, its lines are
// lost while there is no room, and once there is room again the log says
// how many were lost.
class LoggerOnASmallDisk : public SmallDiskTest {
 protected:
  void SetUp() override {
    SmallDiskTest::SetUp();
    if (HasFatalFailure())
      return;
    base::log::SetLogDir((dir_ / "logs").string());
    base::log::SetLogPrefix("disk");
    base::log::SetLogSuffix(".dwelp");
    base::log::SetLogLevel(6);
    base::log::SetLogPrintf(false);
    base::log::SetEncrytCompress(false);
    base::log::internal::DropWaitingLinesForTesting();
  }
  void TearDown() override {
    base::log::UnInitializeLogger();
    base::log::SetLogDir("");
    SmallDiskTest::TearDown();
  }
  std::string LogText() {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir_ / "logs")) {
      if (entry.path().extension() != ".dwelp")
        continue;
      base::log::dwelp::ReadFile(entry.path().string(), nullptr,
                                 [&](std::string_view t) { text += t; });
    }
    return text;
  }
};

TEST_F(LoggerOnASmallDisk, AFullDiskLosesLinesAndSaysSoWhenRoomReturns) {
  ASSERT_TRUE(base::log::InitializeLogger());
  KLOG(1) << "before the disk filled";
  base::log::Flush();
  Fill(0);
  for (int i = 0; i < 200; ++i)
    KLOG(1) << "while full " << i << " " << std::string(200, 'x');
  base::log::Flush();
  Free();
  KLOG(1) << "after room came back";
  base::log::Flush();
  const std::string text = LogText();
  EXPECT_NE(text.find("before the disk filled"), std::string::npos);
  EXPECT_NE(text.find("after room came back"), std::string::npos);
  EXPECT_NE(text.find("log lines dropped: the log file did not take them"),
            std::string::npos)
      << text.substr(0, 2000);
}

}  // namespace
