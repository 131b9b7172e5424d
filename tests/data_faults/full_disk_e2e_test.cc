// The real shell with its data folder on a small file system that is full:
// run only by tests/small_disk/run_on_small_disk.sh, which mounts a tmpfs of
// this program's own and names it in TAVELIN_SMALL_DISK. The shell, its
// stand-in and its display are the window tests' (the chat window's
// harness); only the data folder (XDG_DATA_HOME: the databases, the log and
// its ring, the web views' caches) is on the small disk.
//
// A start with almost no room shows its window and stays; a disk that fills
// while a page is up leaves the shell running and answering, and it ends
// cleanly once asked to. After each case every database on the disk passes
// SQLite's integrity check.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/threading/looper_test_util.h"
#include "sqlite_integrity_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"

// The accessibility client keeps what its bus connection set up in glib's
// allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace data_faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::HasState;
using chat_window::ProcessRuns;
using chat_window::TailOf;

constexpr char kQuestion[] = "How do I read a file line by line in Python?";

const AccessibleNode* Box(const AccessibleNode& tree) {
  return FindNode(tree, "entry", "Your question");
}

class FullDiskTest : public chat_window::WindowRunTest {
 protected:
  void SetUp() override {
    const char* disk = std::getenv("TAVELIN_SMALL_DISK");
    ASSERT_TRUE(disk && *disk)
        << "run through tests/small_disk/run_on_small_disk.sh";
    data_ = fs::path(disk) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(data_);
    fs::create_directories(data_);
    filler_ = (fs::path(disk) / "filler").string();
  }
  void TearDown() override {
    Free();
    run_.StopShell();
    // Whatever the disk refused, what the shell did write is sound. A start
    // on a full disk may have made no database at all.
    if (!data_.empty())
      EXPECT_TRUE(EveryDatabaseIsSound(data_, 0));
    std::error_code ignored;
    fs::remove_all(data_, ignored);
  }

  uint64_t Available() const {
    struct statvfs st {};
    if (statvfs(data_.c_str(), &st) != 0)
      return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Takes all but `leave` bytes of what is free. The shell may write
  // meanwhile: the filler grows until the disk refuses even a block.
  void Fill(uint64_t leave) {
    Free();
    const int fd = open(filler_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    off_t size = 0;
    for (off_t step = 1 << 20; step >= 4096; step /= 16) {
      while (Available() >= leave + static_cast<uint64_t>(step) &&
             posix_fallocate(fd, size, step) == 0) {
        size += step;
      }
    }
    close(fd);
    ASSERT_LE(Available(), leave + 4096);
  }
  void Free() { unlink(filler_.c_str()); }

  bool StartOnTheDisk(std::string* error) {
    chat_window::WindowRun::Options options;
    options.standin_flags = {"--instant"};
    options.shell_environment = {{"XDG_DATA_HOME", data_.string()}};
    return run_.Start(options, error);
  }

  // The main window is up, or the shell ended without one.
  void ExpectWindow() {
    ASSERT_TRUE(WaitUntil(
        [&] {
          return run_.MainWindow() != 0 || !ProcessRuns(run_.shell_pid());
        },
        120000))
        << TailOf(run_.Output());
    ASSERT_NE(run_.MainWindow(), 0u)
        << "the shell ended with status " << run_.WaitForShellExit(5s)
        << " and no window\n"
        << TailOf(run_.Output());
  }

  void SignIn() {
    ASSERT_TRUE(WaitFor(
        "the sign-in",
        [](const AccessibleNode& t) {
          return HasState(FindNode(t, "push button", "Sign in"), "focused");
        },
        120s));
    ASSERT_TRUE(run_.Key("Return"));
    ASSERT_TRUE(WaitFor(
        "the question box",
        [](const AccessibleNode& t) { return HasState(Box(t), "enabled"); },
        120s));
  }

  fs::path data_;
  std::string filler_;
};

// The log ring and every store are made on a disk with less room than the
// ring takes: the start goes on without them.
TEST_F(FullDiskTest, AStartWithLittleRoomShowsItsWindowAndStays) {
  Fill(300 << 10);
  std::string error;
  ASSERT_TRUE(StartOnTheDisk(&error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectWindow());
  // The page is up: its sign-in is there (a sign-in would not be kept).
  ASSERT_TRUE(WaitFor(
      "the sign-in",
      [](const AccessibleNode& t) {
        return HasState(FindNode(t, "push button", "Sign in"), "focused");
      },
      120s));
  EXPECT_TRUE(ProcessRuns(run_.shell_pid())) << TailOf(run_.Output());
  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
}

// The disk fills while the chat page is up: a question asked then is
// answered on screen (the shell logs all the while), and the shell ends
// cleanly when asked to, after room came back.
TEST_F(FullDiskTest, ADiskThatFillsWhileAPageIsUpLeavesTheShellRunning) {
  std::string error;
  ASSERT_TRUE(StartOnTheDisk(&error)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectWindow());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(Fill(0));

  std::optional<AccessibleNode> tree = WaitFor(
      "the question box",
      [](const AccessibleNode& t) { return HasState(Box(t), "enabled"); });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*Box(*tree)));
  ASSERT_TRUE(WaitFor("the box focused", [](const AccessibleNode& t) {
    return HasState(Box(t), "focused");
  }));
  ASSERT_TRUE(run_.Type(kQuestion));
  ASSERT_TRUE(WaitFor("the question typed", [](const AccessibleNode& t) {
    return Box(t) && chat_window::TextOf(*Box(t)) == kQuestion;
  }));
  ASSERT_TRUE(run_.Key("Return"));
  EXPECT_TRUE(WaitFor(
      "the answer on a full disk",
      [](const AccessibleNode& t) {
        const AccessibleNode* answer =
            FindNode(t, [](const AccessibleNode& node) {
              return node.name == "Answer" &&
                     chat_window::TextOf(node).find_first_not_of(" \n") !=
                         std::string::npos;
            });
        return answer && FindNode(t, "push button", "Regenerate") != nullptr;
      },
      120s));
  EXPECT_TRUE(ProcessRuns(run_.shell_pid())) << TailOf(run_.Output());
  Free();
  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
}

}  // namespace
}  // namespace data_faults
