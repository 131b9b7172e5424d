/*
 * Runs the guard that counts application starts against a throwaway home folder, then checks what
 * it leaves on disk and in the logs. The fixture supplies a fixed clock, UTC as local time,
 * hour-long delays and its own task runtime, so a case changes just the options it is about.
 * Fixture cases seed files, construct a CrashGuard, call Run and read back the count file, the
 * count log, the folder tree or the captured shell log. Cases on delayed work shorten a delay and
 * poll for its trace. The plain cases call the parsing, formatting and backup selection functions
 * directly.
 */
#include "crash_guard/crash_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/threading/looper_test_util.h"
#include "util/core_test_support.h"
#include "util/runtime_test_support.h"
#include "util/task_runtime.h"

namespace tavelin::crash_guard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-07-31 18:36:40.117 UTC.
constexpr uint64_t kNow = 1753987000117;

// A file that cannot be opened reads as an empty string rather than an error, so a polling caller
// just sees a mismatch and tries again.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Parent folders are made first, so a case can name a deep path in an empty home. The temporary
// stream closes at the end of its statement, so the text is in the file before a guard starts.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A newline ends a line and does not open another: "a\nb\n" gives two lines, not an empty third.
// The exact line counts asserted below rest on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Waits (bounded) until `done` holds.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  return base::threading::test::WaitUntil(done, 5000);
}

class CrashGuardTest : public ::testing::Test {
 protected:
  CrashGuardTest() : runtime_("guard-test", 1) {
    std::string pattern_path =
        (std::filesystem::temp_directory_path() / "crash_guard_XXXXXX")
            .string();
    // mkdtemp overwrites the X's in place, so the pattern has to sit in a writable string; home_
    // then takes a copy of the finished name.
    char* pattern = pattern_path.data();
    home_ = mkdtemp(pattern);
  }
  ~CrashGuardTest() override {
    // Members are destroyed after this body, so the runtime is shut down here by hand; otherwise a
    // guard task could still write below home_ while the folder is being removed.
    runtime_.Shutdown();
    // The overload with an error code does not throw, and an exception leaving a destructor would
    // end the whole test program.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Long delays unless a case shortens them: nothing runs behind its back.
  GuardOptions Options() {
    GuardOptions options;
    options.home = home_.string();
    // Time stands still at kNow, so what a guard writes can be compared as exact text, such as
    // "1#1753987000117".
    options.now_ms = [] { return kNow; };
    // With UTC as local time, the log times and backup stamps do not depend on the time zone of
    // the machine.
    options.local_time = [](std::time_t seconds) {
      std::tm out{};
      gmtime_r(&seconds, &out);
      return out;
    };
    options.reset_delay = 1h;
    options.cleanup_delay = 1h;
    // The guard gets a plain pointer. Guards are locals of the test bodies, so they are gone
    // before the fixture destroys the runtime.
    options.runtime = &runtime_;
    return options;
  }

  // Both files lie in Global/Logs, which a repair leaves in place, so the log of a whole crash
  // loop can be read back afterwards.
  fs::path CountFile() const { return home_ / "Global/Logs/crash_count_down"; }
  fs::path CountLog() const { return home_ / "Global/Logs/crash_count_log"; }

  fs::path home_;
  util::TaskRuntime runtime_;
  // Captures the shell's log, which is separate from the count log file; its lines show whether a
  // delayed task has run.
  testing::LogLines shell_log_;
};

// The text is "count#milliseconds". A count holds while its age is above 0 and at most 300000 ms:
// 300000 still gives 5, while 300001, 0 and a time in the future give 0. Malformed concerns the
// count part or a missing "#": "7#abc" gives 0 without the flag, whereas "7", a leading blank and
// 2147483648, one more than int32_t holds, set it.
TEST(CrashCountTextTest, ReadsOnlyRecentWellFormedCounts) {
  struct Case {
    std::string text;
    int32_t count;
    bool malformed;
  } cases[] = {
      {"4#" + std::to_string(kNow - 10000), 4, false},
      {"+4#+" + std::to_string(kNow - 10000), 4, false},
      {"-3#" + std::to_string(kNow - 10000), -3, false},
      {"5#" + std::to_string(kNow - 300000), 5, false},
      {"5#" + std::to_string(kNow - 300001), 0, false},
      {"5#" + std::to_string(kNow), 0, false},
      {"5#" + std::to_string(kNow + 1), 0, false},
      {"7#abc", 0, false},
      {"7", 0, true},
      {"x#123", 0, true},
      {"", 0, true},
      {"\xff\xfe#1", 0, true},
      {" 4#" + std::to_string(kNow - 10), 0, true},
      {"2147483648#" + std::to_string(kNow - 10), 0, true},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a flag set by one text cannot carry over into the next.
    bool malformed = false;
    EXPECT_EQ(parse_crash_count(c.text, kNow, &malformed), c.count) << c.text;
    EXPECT_EQ(malformed, c.malformed) << c.text;
  }
}

// The new count is the recent old one plus one, stamped with the current time. The sum is signed,
// so -3 becomes -2; a missing file, or a 9 that is 400000 ms old, starts again at 1.
TEST_F(CrashGuardTest, EachStartAddsOneAndLogsIt) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, "1#" + std::to_string(kNow)},
      {"4#" + std::to_string(kNow - 10000), "5#" + std::to_string(kNow)},
      {"-3#" + std::to_string(kNow - 10000), "-2#" + std::to_string(kNow)},
      {"9#" + std::to_string(kNow - 400000), "1#" + std::to_string(kNow)},
  };
  for (const Case& c : cases) {
    // Removes the count log as well as the count, so the log read below holds the lines of a
    // single start.
    fs::remove_all(home_ / "Global");
    if (c.before)
      WriteFile(CountFile(), *c.before);
    CrashGuard guard(Options());
    ASSERT_TRUE(guard.Run());
    EXPECT_EQ(ReadFile(CountFile()), c.after);
    EXPECT_FALSE(guard.repaired());
    // The part before "#" is the count the log must name: "5" for "5#1753987000117".
    const std::string next = c.after.substr(0, c.after.find('#'));
    // 18:36:40 is kNow's second (the guard's clock) in UTC.
    std::tm local{};
    const std::time_t seconds = kNow / 1000;
    gmtime_r(&seconds, &local);
    // Both lines carry the same time because the clock does not move between them; the number in
    // brackets is the process id.
    const std::string prefix = format_log_time(local, kNow % 1000) + " [" +
                               std::to_string(getpid()) + "] ";
    EXPECT_EQ(ReadFile(CountLog()), prefix + "start check crash count\n" +
                                        prefix + "current crash count:" + next +
                                        "\n");
  }
}

// Unlike a count that is merely too old, unreadable text leaves a log line of its own, and Run
// still succeeds.
TEST_F(CrashGuardTest, UnparsableCountFileIsLoggedCountedAsZeroAndRewritten) {
  WriteFile(CountFile(), "garbage");
  CrashGuard guard(Options());
  ASSERT_TRUE(guard.Run());
  EXPECT_EQ(ReadFile(CountFile()), "1#" + std::to_string(kNow));
  const auto lines = Lines(ReadFile(CountLog()));
  // The warning sits between the two lines that a normal start writes.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("unreadable crash count, counted as 0"),
            std::string::npos);
}

TEST(CrashGuardFormatTest, TimesAreZeroPadded) {
  // std::tm counts years from 1900 and months from 0, so 125 and 0 stand for January 2025. The
  // single-digit fields show the padding: month, day and time to two digits, milliseconds to
  // three.
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(format_log_time(t, 7), "2025-01-02 03:04:05.007");
  EXPECT_EQ(format_backup_stamp(t), "20250102030405");
}

// Starts that each die before the count goes back to 0: the sixth finds
// the threshold and moves the stores aside where they really are, the
// database folder in "Global" and the users' folders beside it.
TEST_F(CrashGuardTest, ACrashLoopMovesTheStoresAsideAndDeletesExactlyTheList) {
  const fs::path global = home_ / "Global";
  WriteFile(global / "Database/user_info.db", "db");
  WriteFile(home_ / "Users/u1/Database/web_db", "u");
  WriteFile(global / "Caches/c", "c");
  WriteFile(global / "Assets", "a file where a folder was");
  WriteFile(global / "DynamicResource/r/s", "s");
  // This folder and the Caches folder directly in home_ are there to survive: the repair works on
  // listed names in fixed places, not on whatever it finds.
  WriteFile(global / "Other/keep", "k");
  WriteFile(home_ / "Caches/keep", "not a store of the guard's");

  // A second between starts: each finds its predecessor's count recent.
  uint64_t now = kNow - 5000;
  GuardOptions options = Options();
  options.now_ms = [&now] { return now; };
  // Start 1 runs at kNow - 5000 and writes 1; start 5 runs at kNow - 1000 and writes 5. Each guard
  // is destroyed with its reset still an hour away, so the count stays for the next one.
  for (int start = 1; start <= 5; ++start, now += 1000) {
    CrashGuard guard(options);
    ASSERT_TRUE(guard.Run());
    EXPECT_FALSE(guard.repaired()) << start;
    EXPECT_EQ(ReadFile(global / "Database/user_info.db"), "db") << start;
  }
  // The sixth start reads a 5 that is 1000 ms old, and its own clock now gives the second used in
  // the stamp below.
  ASSERT_EQ(now, kNow);
  CrashGuard guard(options);
  ASSERT_TRUE(guard.Run());
  EXPECT_TRUE(guard.repaired());

  const std::string stamp = "20250731183640";
  EXPECT_EQ(ReadFile(global / ("Database" + stamp) / "user_info.db"), "db");
  EXPECT_EQ(ReadFile(home_ / ("Users" + stamp) / "u1/Database/web_db"), "u");
  for (const fs::path& gone :
       {global / "Database", home_ / "Users", global / "Caches",
        global / "Assets", global / "DynamicResource"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_EQ(ReadFile(global / "Other/keep"), "k");
  EXPECT_EQ(ReadFile(home_ / "Caches/keep"), "not a store of the guard's");
  // The repair begins a new count, so the start that repaired is itself number 1.
  EXPECT_EQ(ReadFile(CountFile()), "1#" + std::to_string(kNow));

  const std::string home = home_.string();
  const std::string in_global = home + "/Global";
  // A "remove:" line appears for every listed name, but the "remove folder:" or "remove file:"
  // line follows only where something existed. Packages, Preferences and DynamicConfig were not
  // created, so each has one line.
  std::vector<std::string> expected = {
      "start check crash count",
      "RepairCrash start",
      "rename:Database",
      "rename to:" + in_global + "/Database" + stamp,
      "rename:Users",
      "rename to:" + home + "/Users" + stamp,
      "remove:Caches",
      "remove folder:" + in_global + "/Caches",
      "remove:Assets",
      "remove file:" + in_global + "/Assets",
      "remove:Packages",
      "remove:Preferences",
      "remove:DynamicConfig",
      "remove:DynamicResource",
      "remove folder:" + in_global + "/DynamicResource",
      "RepairCrash end",
      "current crash count:1",
  };
  const auto all_lines = Lines(ReadFile(CountLog()));
  // Five starts of two lines each came before.
  ASSERT_EQ(all_lines.size(), 10 + expected.size());
  for (int start = 1; start <= 5; ++start) {
    // Each start writes two lines and the count is in the second, so start 1 is at index 1 and
    // start 5 at index 9.
    const std::string& line = all_lines[2 * start - 1];
    EXPECT_EQ(line.substr(line.find("] ") + 2),
              "current crash count:" + std::to_string(start));
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& line = all_lines[10 + i];
    EXPECT_EQ(line.substr(line.find("] ") + 2), expected[i]);
  }
}

TEST_F(CrashGuardTest, BelowThresholdNothingIsTouched) {
  // A recent 4 is the highest count that leaves the stores alone; this start raises it to 5, and
  // the start after it would repair.
  WriteFile(CountFile(), "4#" + std::to_string(kNow - 10000));
  WriteFile(home_ / "Global/Database/x", "x");
  CrashGuard guard(Options());
  ASSERT_TRUE(guard.Run());
  EXPECT_FALSE(guard.repaired());
  EXPECT_EQ(ReadFile(home_ / "Global/Database/x"), "x");
}

TEST_F(CrashGuardTest, CountGoesBackToZeroAfterTheDelay) {
  GuardOptions options = Options();
  // Only the reset is brought forward; the backup clean-up stays an hour away.
  options.reset_delay = 20ms;
  CrashGuard guard(options);
  ASSERT_TRUE(guard.Run());
  // The file and the log line are awaited separately, so the case does not depend on which the
  // task produces first.
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(CountFile()) == "0#" + std::to_string(kNow); }));
  EXPECT_TRUE(WaitUntil([&] {
    return !shell_log_.With("CrashGuard: crash count down file timeout")
                .empty();
  }));
}

TEST_F(CrashGuardTest, BackupCleanUpKeepsTheNewestOfEachAndNothingElse) {
  const fs::path global = home_ / "Global";
  // A backup name is the prefix and exactly 14 digits. "Database2025" is too short and the last
  // name ends in a letter, so neither counts as a backup and both must stay.
  for (const char* name : {"Database20250101120000", "Database20250102120000",
                           "Database2025", "Database2025010212000x"}) {
    fs::create_directories(global / name / "inner");
  }
  fs::create_directories(home_ / "Users20240101000000" / "inner");
  // A plain file with a matching name is a backup too, and as the oldest it is removed.
  WriteFile(global / "Database20240101000000", "a matching file");
  GuardOptions options = Options();
  options.cleanup_delay = 0ms;
  options.check_delay = 0ms;
  options.remove_delay = 0ms;
  CrashGuard guard(options);
  ASSERT_TRUE(guard.Run());
  // The clean-up runs on the runtime after Run has returned, so the folders are listed once both
  // finish lines are there.
  ASSERT_TRUE(WaitUntil([&] {
    return shell_log_.With("CrashGuard: remove folder finish").size() == 2;
  }));
  auto names = [](const fs::path& dir) {
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
      left.insert(entry.path().filename().string());
    return left;
  };
  EXPECT_EQ(names(global),
            (std::set<std::string>{"Database20250102120000", "Database2025",
                                   "Database2025010212000x", "Logs"}));
  EXPECT_EQ(names(home_),
            (std::set<std::string>{"Global", "Users20240101000000"}));
  // The database backups where the database is, then the users' beside it.
  const auto checks = shell_log_.With("check_backup_file dir path: ");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_NE(checks[0].find(global.string()), std::string::npos) << checks[0];
  // Compares the end of the line because home_ is also the start of the path to Global; a plain
  // search would accept the wrong folder.
  EXPECT_EQ(checks[1].substr(checks[1].size() - home_.string().size()),
            home_.string());
  EXPECT_EQ(shell_log_.With("CrashGuard: remove prefix: Users, <= 1").size(),
            1u);
}

// The stamps have a fixed width, so the order of the text is the order of time. The greatest is
// left out of the result, and a single backup gives an empty list.
TEST(CrashGuardSelectTest, KeepsOnlyTheGreatest) {
  EXPECT_EQ(
      select_stale_backups(
          {"/r/D20250102120000", "/r/D20250101120000", "/r/D20240101000000"}),
      (std::vector<std::string>{"/r/D20250101120000", "/r/D20240101000000"}));
  EXPECT_TRUE(select_stale_backups({"/r/D20250102120000"}).empty());
}

TEST_F(CrashGuardTest, AnyFailureEndsTheGuardWithoutTasks) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"a file where the Global folder goes",
       [&] { WriteFile(home_ / "Global", "file"); }},
      {"the count file is a folder",
       [&] { fs::create_directories(CountFile()); }},
      {"the count log is a folder",
       [&] { fs::create_directories(CountLog()); }},
  };
  for (Case& c : cases) {
    // A case may leave a file where the next one needs a folder, so each begins with an empty
    // home.
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.arrange();
    GuardOptions options = Options();
    // With no delay, a reset task posted in spite of the failure would be due at once and leave
    // its line in the shell log.
    options.reset_delay = 0ms;
    CrashGuard guard(options);
    EXPECT_FALSE(guard.Run()) << c.name;
    EXPECT_FALSE(guard.repaired()) << c.name;
    // A count-down task, due at once, would have run by then.
    EXPECT_TRUE(util::testing::HoldRuntimeWorkers(runtime_, 1));
    EXPECT_TRUE(shell_log_.With("crash count down file timeout").empty())
        << c.name;
  }
}

}  // namespace
}  // namespace tavelin::crash_guard
