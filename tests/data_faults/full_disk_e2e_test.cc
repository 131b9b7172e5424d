// The real shell with its data folder on a small file system that is full:
// run only by tests/small_disk/run_on_small_disk.sh, which mounts a tmpfs of
// this program's own and names it in TAVELIN_SMALL_DISK. The shell, its
// stand-in and its display are the window tests' (the chat window's
// harness); only the data folder (XDG_DATA_HOME: the databases, the log and
// its ring, the web views' caches) is on the small disk.
//
// A start with almost no room shows its window and stays; a disk that fills
// while a page is up leaves the shell running and answering, and it ends
// cleanly once asked to; a conversation begun while the disk is full is
// named in the window as not saved, and is in the history database once
// there is room again. After each case every database on the disk passes
// SQLite's integrity check.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
constexpr char kLaterQuestion[] = "What is a good name for a grey cat?";

// The least size of the main window (its toolkit holds it there even
// without a window manager): the notice must fit beside the sidebar there.
constexpr int kSmallWidth = 800;
constexpr int kSmallHeight = 600;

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

  // With `history`, the stand-in serves its own remote configuration, as
  // scripts/run.sh does: the history database of the conversation list is
  // switched on by it.
  bool StartOnTheDisk(std::string* error, bool history = false) {
    chat_window::WindowRun::Options options;
    if (history) {
      std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                       "/tools/service_standin/remote_config/10001.json");
      std::ostringstream text;
      text << in.rdbuf();
      options.remote_config = text.str();
    }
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

  // Asks `question` in the conversation on screen (a new one when none is)
  // and waits for its answer.
  void Ask(const std::string& question = kQuestion) {
    std::optional<AccessibleNode> tree = WaitFor(
        "the question box",
        [](const AccessibleNode& t) { return HasState(Box(t), "enabled"); });
    ASSERT_TRUE(tree);
    ASSERT_TRUE(run_.Click(*Box(*tree)));
    ASSERT_TRUE(WaitFor("the box focused", [](const AccessibleNode& t) {
      return HasState(Box(t), "focused");
    }));
    ASSERT_TRUE(run_.Type(question));
    ASSERT_TRUE(WaitFor("the question typed", [&](const AccessibleNode& t) {
      return Box(t) && chat_window::TextOf(*Box(t)) == question;
    }));
    ASSERT_TRUE(run_.Key("Return"));
    ASSERT_TRUE(WaitFor(
        "the answer",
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
  }

  // The signed-in user's history database, once the shell has made it.
  std::string HistoryDatabase() const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data_, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename() == "history_conversation.db")
        return it->path().string();
    }
    return "";
  }

  // What the sqlite3 tool prints for `sql` on `file` (its last line break
  // cut), as another program reading the file sees it.
  static std::string Sql(const std::string& file, const std::string& sql) {
    const std::string command =
        "/usr/bin/sqlite3 -batch '" + file + "' \"" + sql + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
      return "popen failed";
    std::string out;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
      out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  fs::path data_;
  std::string filler_;
};

// The notice of conversations the history on this computer misses.
// The innermost node that says it: the window and the page around it read
// the notice's text as part of theirs.
const AccessibleNode* UnsavedNotice(const AccessibleNode& tree) {
  const std::vector<const AccessibleNode*> saying =
      chat_window::FindAll(tree, [](const AccessibleNode& node) {
        return chat_window::TextOf(node).find("not saved on this computer") !=
                   std::string::npos ||
               node.name.find("not saved on this computer") !=
                   std::string::npos;
      });
  return saying.empty() ? nullptr : saying.back();
}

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
  ASSERT_NO_FATAL_FAILURE(Ask());
  EXPECT_TRUE(ProcessRuns(run_.shell_pid())) << TailOf(run_.Output());
  Free();
  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
}

// A conversation begun while the disk is full: its row cannot be written to
// the history database. The window says so, naming it, for as long as that
// lasts; once room comes back the row is written without anything more
// from the user, the notice goes, the conversation saved before the fault
// is still there, and the database is sound.
TEST_F(FullDiskTest, AConversationBegunOnAFullDiskIsSavedOnceThereIsRoom) {
  ASSERT_TRUE(chat_window::WindowRun::BuildPullsRemoteConfig())
      << "this build pulls no remote configuration, which switches the "
         "history database of the conversation list on";
  std::string error;
  ASSERT_TRUE(StartOnTheDisk(&error, /*history=*/true)) << error;
  ASSERT_NO_FATAL_FAILURE(ExpectWindow());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  // A conversation saved before the fault.
  ASSERT_NO_FATAL_FAILURE(Ask(kQuestion));
  std::string database;
  ASSERT_TRUE(WaitUntil(
      [&] {
        database = HistoryDatabase();
        return !database.empty() &&
               Sql(database,
                   "SELECT count(*) FROM conversation_list WHERE title LIKE "
                   "'%Python%'") == "1";
      },
      120000))
      << "no conversation in a history database under " << data_
      << TailOf(run_.Output());
  // Every conversation the database holds before the fault, by id.
  const std::string saved_before = Sql(
      database, "SELECT group_concat(quote(id), ',') FROM conversation_list");
  const std::string saved_count =
      Sql(database, "SELECT count(*) FROM conversation_list");

  ASSERT_TRUE(run_.Key("ctrl+n"));
  ASSERT_NO_FATAL_FAILURE(Fill(0));
  ASSERT_NO_FATAL_FAILURE(Ask(kLaterQuestion));
  std::optional<AccessibleNode> tree = WaitFor(
      "the notice of the conversation not saved",
      [](const AccessibleNode& t) { return UnsavedNotice(t) != nullptr; },
      120s);
  ASSERT_TRUE(tree);
  const AccessibleNode& notice = *UnsavedNotice(*tree);
  const std::string said = notice.name + " " + chat_window::TextOf(notice);
  EXPECT_NE(said.find("The disk is full"), std::string::npos) << said;
  EXPECT_NE(said.find("grey cat"), std::string::npos)
      << "the notice does not name the conversation: " << said;
  // The page of the list that carries the new conversation is refused
  // whole; the conversations of it saved before the disk filled are not
  // named with it.
  EXPECT_EQ(said.find("Python"), std::string::npos) << said;
  EXPECT_EQ(said.find(" more "), std::string::npos) << said;
  EXPECT_NE(said.find("\u201d is not saved on this computer"),
            std::string::npos)
      << "the notice names more than the new conversation: " << said;
  EXPECT_FALSE(
      run_.Screenshot("conversation_not_saved_on_a_full_disk").empty());

  // In the smallest window the notice is still there, beside the question
  // box (its picture shows it read whole).
  ASSERT_TRUE(run_.Resize(kSmallWidth, kSmallHeight));
  ASSERT_TRUE(WaitFor("the notice and the box in the small window",
                      [](const AccessibleNode& t) {
                        return UnsavedNotice(t) != nullptr &&
                               HasState(Box(t), "enabled");
                      }));
  EXPECT_FALSE(
      run_.Screenshot("conversation_not_saved_on_a_full_disk_small").empty());
  // Back to the size the main window opens at.
  ASSERT_TRUE(run_.Resize(1200, 800));
  EXPECT_TRUE(ProcessRuns(run_.shell_pid())) << TailOf(run_.Output());

  // A chat page opened while the disk is still full says so too: away to
  // the projects and back.
  tree = WaitFor("the projects link", [](const AccessibleNode& t) {
    return FindNode(t, "link", "Projects") != nullptr;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "Projects")));
  tree = WaitFor("the way back to the chat", [](const AccessibleNode& t) {
    return FindNode(t, "link", "\u2190 Chat") != nullptr &&
           UnsavedNotice(t) == nullptr;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "\u2190 Chat")));
  ASSERT_TRUE(WaitFor(
      "the notice in the chat opened again",
      [](const AccessibleNode& t) {
        const AccessibleNode* notice = UnsavedNotice(t);
        return Box(t) != nullptr && notice != nullptr &&
               (notice->name + chat_window::TextOf(*notice)).find("grey cat") !=
                   std::string::npos;
      },
      120s));

  Free();
  EXPECT_TRUE(WaitFor(
      "the notice gone once there is room",
      [](const AccessibleNode& t) {
        return Box(t) != nullptr && UnsavedNotice(t) == nullptr;
      },
      120s));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Sql(database,
                   "SELECT count(*) FROM conversation_list WHERE title LIKE "
                   "'%grey cat%'") == "1";
      },
      60000))
      << TailOf(run_.Output());
  EXPECT_EQ(
      Sql(database, "SELECT count(*) FROM conversation_list WHERE id IN (" +
                        saved_before + ")"),
      saved_count);
  EXPECT_EQ(run_.StopShell(), 0) << TailOf(run_.Output());
  EXPECT_EQ(Sql(database, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace data_faults
