#include "base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log/dwelp_format.h"
#include "base/log/line_cache.h"
#include "base/log/log_testing.h"
#include "base/log/log_writer.h"

namespace base::log {
namespace {

namespace fs = std::filesystem;

std::atomic<int64_t> g_now_msec{0};
int64_t FakeNow() {
  return g_now_msec.load();
}

// Milliseconds since the epoch of a Beijing wall-clock time.
int64_t BeijingMsec(int year,
                    int month,
                    int day,
                    int hour,
                    int minute,
                    int second,
                    int msec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return (static_cast<int64_t>(timegm(&tm)) - 8 * 3600) * 1000 + msec;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct FileText {
  dwelp::ReadResult result;
  std::string text;
};

FileText ReadLog(const std::string& path, const dwelp::Key* key = nullptr) {
  FileText f;
  f.result =
      dwelp::ReadFile(path, key, [&](std::string_view t) { f.text += t; });
  return f;
}

bool Contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

size_t CountOf(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1))
    ++count;
  return count;
}

// Every test starts with a stopped logger writing into a fresh folder on a
// fixed clock, and leaves the logger stopped with its default settings.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("log_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Lines that earlier tests left queued would land in this test's files.
    SetLogDir((dir_ / "earlier").string());
    InitializeLogger();
    UnInitializeLogger();
    fs::remove_all(dir_ / "earlier");
    SetLogDir(dir_.string());
    SetLogPrefix("unit");
    SetLogSuffix(".dwelp");
    SetLogLevel(6);
    SetLogPrintf(false);
    SetEncrytCompress(true);
    SetLogEncryptKey("");
    SetNow(BeijingMsec(2026, 12, 17, 8, 15, 20, 123));
    internal::SetClockForTesting(&FakeNow);
  }

  void TearDown() override {
    UnInitializeLogger();
    internal::SetRecoveryHookForTesting(nullptr);
    internal::SetClockForTesting(nullptr);
    SetLogLevel(6);
    SetLogPrintf(false);
    SetEncrytCompress(true);
    SetLogEncryptKey("");
    SetLogPrefix("ostrel");
    SetLogSuffix(".dwelp");
    SetLogDir("");
    fs::remove_all(dir_);
  }

  void SetNow(int64_t msec) { g_now_msec.store(msec); }

  std::string PathOf(const std::string& hour_name) {
    return (dir_ / ("unit_" + hour_name + ".dwelp")).string();
  }

  fs::path dir_;
};

TEST(FormatLogFileNameTest, IsDateUnderscoreHour) {
  util::time::TimeStruct t;
  t.year = 2026;
  t.month = 1;
  t.day = 2;
  t.hour = 3;
  EXPECT_EQ(FormatLogFileName(t), "2026010203");
  t.month = 12;
  t.day = 31;
  t.hour = 23;
  EXPECT_EQ(FormatLogFileName(t), "2026123123");
}

TEST_F(LoggerTest, WritesLinesIntoTheHourlyFile) {
  ASSERT_TRUE(InitializeLogger());
  const std::string path = PathOf("2026121708");
  EXPECT_EQ(GetCurrentLogFilePath(), path);
  EXPECT_EQ(GetLogDir(), dir_.string());

  const int line = __LINE__ + 1;
  KLOG(6) << "hello " << 42;
  PrintLog("net", "conn.cc", 9, "Open", 3, "failed");
  Flush();

  const FileText f = ReadLog(path);
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  const std::string ids = "[" + std::to_string(getpid()) + ", ";
  EXPECT_TRUE(Contains(f.text, "[I][2026-12-17 +8.0 08:15:20.123]" + ids))
      << f.text;
  EXPECT_TRUE(Contains(f.text, "][log_test.cc:" + std::to_string(line) +
                                   ", TestBody] hello 42\n"))
      << f.text;
  EXPECT_TRUE(Contains(f.text, "][net][conn.cc:9, Open] failed\n")) << f.text;
  EXPECT_TRUE(Contains(f.text, "[E][2026-12-17")) << f.text;
}

TEST(AppendMaskingHomeTest, WritesTheWholeHomeFolderAsTilde) {
  const struct {
    std::string_view text, home, want;
  } cases[] = {
      {"data in /home/ann/.local/share/app", "/home/ann",
       "data in ~/.local/share/app"},
      {"/home/ann", "/home/ann", "~"},
      {"\"/home/ann/a\", '/home/ann/b'", "/home/ann", "\"~/a\", '~/b'"},
      // Another folder that merely starts or ends the same way stays.
      {"/home/anna/x /srv/home/ann/y", "/home/ann",
       "/home/anna/x /srv/home/ann/y"},
      {"no path here", "/home/ann", "no path here"},
      // No home, or "/", names no one.
      {"/etc/app", "/", "/etc/app"},
      {"/etc/app", "", "/etc/app"},
  };
  for (const auto& c : cases) {
    std::string out = "> ";
    internal::AppendMaskingHome(c.text, c.home, &out);
    EXPECT_EQ(out, "> " + std::string(c.want)) << c.text;
  }
}

TEST_F(LoggerTest, LinesNameTheHomeFolderAsTilde) {
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  const std::string home = (dir_ / "home" / "ann").string();
  ::setenv("HOME", (home + "/").c_str(), 1);
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "data folder " + home + "/.local/share/x");
  Flush();
  if (saved)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
  const FileText f = ReadLog(PathOf("2026121708"));
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  EXPECT_TRUE(Contains(f.text, "] data folder ~/.local/share/x\n")) << f.text;
  EXPECT_FALSE(Contains(f.text, home)) << f.text;
}

TEST_F(LoggerTest, LevelGateDropsLinesAboveTheLevel) {
  ASSERT_TRUE(InitializeLogger());
  SetLogLevel(5);
  KLOG(6) << "info hidden";
  KLOG(5) << "notice shown";
  PrintLog("", "f.cc", 1, "F", 7, "debug hidden");
  SetLogLevel(7);
  PrintLog("", "f.cc", 1, "F", 7, "debug shown");
  Flush();
  const FileText f = ReadLog(PathOf("2026121708"));
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  EXPECT_FALSE(Contains(f.text, "hidden")) << f.text;
  EXPECT_TRUE(Contains(f.text, "[N]")) << f.text;
  EXPECT_TRUE(Contains(f.text, "notice shown")) << f.text;
  EXPECT_TRUE(Contains(f.text, "[D]")) << f.text;
  EXPECT_TRUE(Contains(f.text, "debug shown")) << f.text;
}

TEST_F(LoggerTest, HourChangeSwitchesFileAndTellsListeners) {
  std::mutex mu;
  std::vector<std::string> changes;
  const int id = AddLogFileChangedListener([&](const std::string& path) {
    std::lock_guard lock(mu);
    changes.push_back(path);
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return changes;
  };

  SetNow(BeijingMsec(2026, 12, 17, 8, 59, 59, 900));
  ASSERT_TRUE(InitializeLogger());
  EXPECT_EQ(seen(), std::vector<std::string>{PathOf("2026121708")});
  PrintLog("", "f.cc", 1, "F", 6, "before the hour");
  SetNow(BeijingMsec(2026, 12, 17, 9, 0, 1, 0));
  PrintLog("", "f.cc", 1, "F", 6, "after the hour");
  Flush();
  EXPECT_EQ(seen(), (std::vector<std::string>{PathOf("2026121708"),
                                              PathOf("2026121709")}));
  EXPECT_EQ(GetCurrentLogFilePath(), PathOf("2026121709"));

  const FileText at8 = ReadLog(PathOf("2026121708"));
  const FileText at9 = ReadLog(PathOf("2026121709"));
  ASSERT_TRUE(at8.result.ok() && at9.result.ok());
  EXPECT_TRUE(Contains(at8.text, "before the hour"));
  EXPECT_FALSE(Contains(at8.text, "after the hour"));
  EXPECT_TRUE(Contains(at9.text, "[2026-12-17 +8.0 09:00:01.000]"));
  EXPECT_TRUE(Contains(at9.text, "after the hour"));

  // Day change, and a removed listener hears nothing more.
  RemoveLogFileChangedListener(id);
  SetNow(BeijingMsec(2026, 12, 18, 0, 0, 0, 0));
  PrintLog("", "f.cc", 1, "F", 6, "next day");
  Flush();
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_TRUE(Contains(ReadLog(PathOf("2026121800")).text, "next day"));
}

TEST_F(LoggerTest, EncryptedFileNeedsTheKey) {
  SetLogEncryptKey("key from the settings");
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "secret line");
  UnInitializeLogger();

  const std::string path = PathOf("2026121708");
  EXPECT_FALSE(Contains(FileBytes(path), "secret"));
  const dwelp::Key right = dwelp::DeriveKey("key from the settings");
  const dwelp::Key wrong = dwelp::DeriveKey("key from somewhere else");
  const FileText with_key = ReadLog(path, &right);
  EXPECT_TRUE(with_key.result.ok()) << with_key.result.message;
  EXPECT_TRUE(Contains(with_key.text, "secret line"));
  EXPECT_EQ(ReadLog(path, &wrong).result.status, dwelp::ReadStatus::kWrongKey);
  EXPECT_EQ(ReadLog(path).result.status, dwelp::ReadStatus::kNeedKey);
}

TEST_F(LoggerTest, CompressedByDefaultAndPlainWhenSwitchedOff) {
  SetLogEncryptKey("ignored while plain");
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "packed line packed line packed line");
  Flush();
  EXPECT_FALSE(Contains(FileBytes(PathOf("2026121708")), "packed line"));

  SetEncrytCompress(false);
  PrintLog("", "f.cc", 1, "F", 6, "plain line");
  Flush();
  EXPECT_TRUE(Contains(FileBytes(PathOf("2026121708")), "plain line"));

  const dwelp::Key key = dwelp::DeriveKey("ignored while plain");
  const FileText f = ReadLog(PathOf("2026121708"), &key);
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  EXPECT_TRUE(Contains(f.text, "packed line"));
  EXPECT_TRUE(Contains(f.text, "plain line"));
}

// A crash left a torn block at the end of the hour's file; the next run
// appends to the same file and every whole block stays readable.
TEST_F(LoggerTest, AppendsAfterRestartPastATornBlock) {
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "first run");
  UnInitializeLogger();

  const std::string path = PathOf("2026121708");
  std::string torn;
  ASSERT_TRUE(
      dwelp::EncodeBlock(std::string(5000, 'z'), false, nullptr, &torn));
  std::ofstream(path, std::ios::binary | std::ios::app)
      << torn.substr(0, torn.size() / 2);

  SetNow(BeijingMsec(2026, 12, 17, 8, 40, 0, 0));
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "second run");
  UnInitializeLogger();

  const FileText f = ReadLog(path);
  EXPECT_TRUE(f.result.ok()) << f.result.message;
  EXPECT_TRUE(Contains(f.text, "first run"));
  EXPECT_TRUE(Contains(f.text, "second run"));
  EXPECT_FALSE(Contains(f.text, "zzz"));
}

// Another process writes the hour's file (its lock held) and is in the
// middle of a block: this run appends behind it and cuts nothing of it.
TEST_F(LoggerTest, LeavesAHalfBlockOfAnotherWriterInPlace) {
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "first run");
  UnInitializeLogger();

  const std::string path = PathOf("2026121708");
  std::string block;
  ASSERT_TRUE(
      dwelp::EncodeBlock(std::string(5000, 'z'), false, nullptr, &block));
  std::ofstream(path, std::ios::binary | std::ios::app)
      << block.substr(0, block.size() / 2);
  const std::string before = FileBytes(path);

  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND);
    const char locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    char ignored;
    if (write(ready[1], &locked, 1) != 1 || read(done[0], &ignored, 1) < 0)
      _exit(2);
    _exit(0);
  }
  char locked = 0;
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 1);

  SetNow(BeijingMsec(2026, 12, 17, 8, 40, 0, 0));
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "second run");
  UnInitializeLogger();
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  for (int fd : {ready[0], ready[1], done[0], done[1]})
    close(fd);

  const std::string after = FileBytes(path);
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
}

TEST_F(LoggerTest, LinesBeforeStartAreWrittenOnStart) {
  Flush();  // nothing runs yet: returns at once
  PrintLog("", "f.cc", 1, "F", 6, "early line");
  ASSERT_TRUE(InitializeLogger());
  Flush();
  EXPECT_TRUE(Contains(ReadLog(PathOf("2026121708")).text, "early line"));
}

TEST_F(LoggerTest, FlushWaitsForEveryLineQueuedBefore) {
  ASSERT_TRUE(InitializeLogger());
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        KLOG(6) << "thread " << t << " line " << i << ";";
    });
  }
  for (auto& thread : threads)
    thread.join();
  Flush();
  // Read while the logger still runs: Flush alone must have written them.
  const FileText f = ReadLog(PathOf("2026121708"));
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(CountOf(f.text, "] thread " + std::to_string(t) + " line "),
              size_t{kLines});
    EXPECT_TRUE(Contains(f.text, "] thread " + std::to_string(t) + " line " +
                                     std::to_string(kLines - 1) + ";\n"));
  }
}

// Before the writer runs the queue is bounded; what does not fit is counted
// and the count is written once the writer drains the queue.
TEST_F(LoggerTest, BurstBeyondTheQueueBoundIsCounted) {
  constexpr int kLines = 12;
  const std::string big(1 << 20, 'q');
  for (int i = 0; i < kLines; ++i)
    PrintLog("", "f.cc", 1, "F", 6, "burst " + std::to_string(i) + " " + big);
  ASSERT_TRUE(InitializeLogger());
  Flush();
  const FileText f = ReadLog(PathOf("2026121708"));
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  const size_t kept = CountOf(f.text, "] burst ");
  const size_t at = f.text.find(" log lines dropped: the queue was full");
  ASSERT_NE(at, std::string::npos);
  const size_t start = f.text.rfind(' ', at - 1) + 1;
  const size_t dropped = std::stoul(f.text.substr(start, at - start));
  EXPECT_GE(dropped, 1u);
  EXPECT_GE(kept, 1u);
  EXPECT_GE(kept + dropped, size_t{kLines});
  EXPECT_LT(kept, size_t{kLines});
}

TEST_F(LoggerTest, EchoesLinesToStandardError) {
  const std::string capture = (dir_ / "stderr.txt").string();
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int fd =
      open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, STDERR_FILENO);
  close(fd);

  SetLogPrintf(true);
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 5, "F", 6, "to the terminal");
  Flush();
  SetLogPrintf(false);

  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_TRUE(Contains(FileBytes(capture), "[f.cc:5, F] to the terminal\n"));
}

TEST_F(LoggerTest, UnusableDirectoryFailsStartButDoesNotBlock) {
  const fs::path blocker = dir_ / "not_a_dir";
  std::ofstream(blocker) << "x";
  SetLogDir((blocker / "logs").string());
  EXPECT_FALSE(InitializeLogger());
  EXPECT_EQ(GetCurrentLogFilePath(), "");
  PrintLog("", "f.cc", 1, "F", 6, "goes nowhere");
  Flush();
  UnInitializeLogger();
}

TEST_F(LoggerTest, ReaderToolPrintsAFileTheLoggerWrote) {
  SetLogEncryptKey("tool key");
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "read by the tool");
  UnInitializeLogger();
  const std::string path = PathOf("2026121708");
  const std::string tool = TAVELIN_BINARY_DIR "/bin/dwelp_reader";
  ASSERT_TRUE(fs::exists(tool)) << tool;

  struct Run {
    int status;
    std::string out;
  };
  auto run = [&](const std::string& args) {
    const std::string out_path = (dir_ / "out.txt").string();
    const std::string command = tool + " " + args + " >" + out_path + " 2>&1";
    const int raw = std::system(command.c_str());
    return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, FileBytes(out_path)};
  };

  setenv("DWELP_TEST_KEY", "tool key", 1);
  setenv("DWELP_TEST_WRONG_KEY", "not the key", 1);
  unsetenv("DWELP_TEST_UNSET_KEY");
  const Run good = run("--key-env DWELP_TEST_KEY " + path);
  const Run wrong = run("--key-env DWELP_TEST_WRONG_KEY " + path);
  const Run keyless = run(path);
  const Run unset = run("--key-env DWELP_TEST_UNSET_KEY " + path);
  unsetenv("DWELP_TEST_KEY");
  unsetenv("DWELP_TEST_WRONG_KEY");

  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_TRUE(Contains(good.out, "[f.cc:1, F] read by the tool\n")) << good.out;
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_TRUE(Contains(wrong.out, "does not decrypt")) << wrong.out;
  EXPECT_EQ(keyless.status, 1) << keyless.out;
  EXPECT_TRUE(Contains(keyless.out, "no key")) << keyless.out;
  EXPECT_EQ(unset.status, 2) << unset.out;
  EXPECT_TRUE(Contains(unset.out, "DWELP_TEST_UNSET_KEY is not set"))
      << unset.out;
}

// The numbers N of the "crash line N." lines in a text: how many, the lowest
// and the highest.
struct CrashLines {
  size_t count = 0;
  long lowest = -1;
  long highest = -1;
};

CrashLines CrashLinesIn(std::string_view text) {
  static constexpr std::string_view kMark = "crash line ";
  CrashLines lines;
  for (size_t at = text.find(kMark); at != std::string_view::npos;
       at = text.find(kMark, at + 1)) {
    size_t end = at + kMark.size();
    long n = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
      n = n * 10 + (text[end++] - '0');
    if (end == at + kMark.size() || end >= text.size() || text[end] != '.')
      continue;
    ++lines.count;
    lines.lowest = lines.lowest < 0 ? n : std::min(lines.lowest, n);
    lines.highest = std::max(lines.highest, n);
  }
  return lines;
}

std::string Describe(const CrashLines& lines) {
  if (lines.count == 0)
    return "no crash lines";
  return std::to_string(lines.count) + " crash lines, " +
         std::to_string(lines.lowest) + ".." + std::to_string(lines.highest);
}

// What the crash test's folder holds, for its failure messages: each file
// with its size; each hourly file with how far it reads and the crash lines
// in it; the crash cache with the records a start would recover from it.
std::string DescribeCrashFolder(const fs::path& dir) {
  std::vector<fs::path> paths;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::string out;
  if (ec)
    out += "  cannot list " + dir.string() + ": " + ec.message() + "\n";
  if (paths.empty())
    out += "  (empty)\n";
  for (const fs::path& path : paths) {
    std::error_code size_ec;
    const uintmax_t size = fs::file_size(path, size_ec);
    out += "  " + path.filename().string() + ": " +
           (size_ec ? size_ec.message() : std::to_string(size) + " bytes");
    if (path.extension() == ".dwelp") {
      const FileText f = ReadLog(path.string());
      out += ", " + (f.result.ok() ? std::string("reads whole")
                                   : "read stops: " + f.result.message);
      out += ", " + std::to_string(f.result.blocks) + " blocks, " +
             std::to_string(f.result.good_length) + " good bytes, " +
             std::to_string(f.text.size()) + " bytes of text, " +
             Describe(CrashLinesIn(f.text));
    } else if (path.extension() == ".mmap3") {
      const std::vector<std::string> records =
          LineCache::Recover(path.string());
      std::string joined;
      for (const std::string& record : records)
        joined += record;
      out += ", " + std::to_string(records.size()) + " records, " +
             Describe(CrashLinesIn(joined));
    }
    out += "\n";
  }
  return out;
}

// The first few of `numbers`, for a failure message.
std::string FirstOf(const std::vector<int>& numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size() && i < 10; ++i)
    out += (i ? " " : "") + std::to_string(numbers[i]);
  if (numbers.size() > 10)
    out += " ...";
  return out;
}

// The child of the crash test: prints numbered lines and tells the parent
// through a pipe which it has printed, until it is killed. Does nothing when
// run as an ordinary test.
TEST(LoggerCrashChild, PrintsUntilKilled) {
  const char* dir = getenv("LOG_CRASH_CHILD_DIR");
  const char* fd = getenv("LOG_CRASH_CHILD_FD");
  if (!dir || !fd)
    return;  // an ordinary run: only the crash test's child prints
  SetLogDir(dir);
  SetLogPrefix("crash");
  ASSERT_TRUE(InitializeLogger());
  const int out = atoi(fd);
  for (int i = 0; i < 1000000; ++i) {
    PrintLog("", "c.cc", 1, "C", 6, "crash line " + std::to_string(i) + ".");
    const std::string said = std::to_string(i) + "\n";
    if (write(out, said.data(), said.size()) < 0)
      break;
  }
}

TEST_F(LoggerTest, LinesAcceptedBeforeAKillAreWrittenAtTheNextStart) {
  internal::SetClockForTesting(nullptr);  // the child runs on the real clock
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    setenv("LOG_CRASH_CHILD_DIR", dir_.c_str(), 1);
    setenv("LOG_CRASH_CHILD_FD", std::to_string(pipe_fds[1]).c_str(), 1);
    execl("/proc/self/exe", "ostrel_base_tests",
          "--gtest_filter=LoggerCrashChild.PrintsUntilKilled", nullptr);
    _exit(127);
  }
  close(pipe_fds[1]);
  // Read what the child accepted until it is well into its run, then kill
  // it in the middle of writing.
  std::string said;
  int last = -1;
  char buffer[4096];
  while (last < 3000) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    if (n <= 0)
      break;
    said.append(buffer, static_cast<size_t>(n));
    const size_t end = said.rfind('\n');
    if (end == std::string::npos)
      continue;
    const size_t start = said.rfind('\n', end - 1);
    last = std::stoi(said.substr(start == std::string::npos ? 0 : start + 1));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(last, 3000);
  // What the dead run left, and what the restart made of it: a failure says
  // whether the lines were never cached, cached but not recovered, or
  // written where the reader cannot get at them.
  const std::string left = DescribeCrashFolder(dir_);

  SetLogPrefix("crash");
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "after the crash");
  UnInitializeLogger();

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() == ".dwelp")
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const std::string& file : files)
    text += ReadLog(file).text;
  const std::string why = "the child accepted 0.." + std::to_string(last) +
                          "\nits folder when it was killed:\n" + left +
                          "after the restart:\n" + DescribeCrashFolder(dir_);
  std::vector<int> missing;
  std::vector<int> thrice;
  std::vector<int> misplaced;
  size_t at = 0;
  for (int i = 0; i <= last; ++i) {
    const std::string line = "] crash line " + std::to_string(i) + ".\n";
    // A kill between writing a batch to its file and releasing it from the
    // cache leaves that batch in both: it comes back once more, never lost.
    const size_t count = CountOf(text, line);
    if (count == 0) {
      missing.push_back(i);
      continue;
    }
    if (count > 2)
      thrice.push_back(i);
    const size_t found = text.find(line);
    if (found < at)
      misplaced.push_back(i);
    at = std::max(at, found);
  }
  EXPECT_TRUE(missing.empty())
      << missing.size() << " accepted lines lost: " << FirstOf(missing) << "\n"
      << why;
  EXPECT_TRUE(thrice.empty())
      << thrice.size() << " lines written 3+ times: " << FirstOf(thrice) << "\n"
      << why;
  EXPECT_TRUE(misplaced.empty())
      << misplaced.size() << " lines out of order: " << FirstOf(misplaced)
      << "\n"
      << why;
  // Recovered lines come before anything the new run printed.
  EXPECT_GT(text.find("after the crash"), at) << why;
}

TEST_F(LoggerTest, DamagedCacheIsIgnoredAndTheLogStillWorks) {
  std::ofstream(dir_ / "unit.log.mmap3", std::ios::binary)
      << std::string(70000, '\x33');
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "f.cc", 1, "F", 6, "fresh line");
  UnInitializeLogger();
  const FileText f = ReadLog(PathOf("2026121708"));
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  EXPECT_EQ(CountOf(f.text, "\n"), 1u) << f.text;
  EXPECT_TRUE(Contains(f.text, "fresh line"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "unit.log.mmap3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Holds the writer in the middle of its recovery until the test lets it go.
struct RecoveryGate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool open = false;
  bool timed_out = false;
} g_gate;

void HoldRecovery() {
  std::unique_lock lock(g_gate.mu);
  g_gate.held = true;
  g_gate.cv.notify_all();
  g_gate.timed_out = !g_gate.cv.wait_for(lock, std::chrono::seconds(20),
                                         [] { return g_gate.open; });
}

class LoggerRecoveryTest : public LoggerTest {
 protected:
  std::string CachePath() { return (dir_ / "unit.log.mmap3").string(); }

  // Starts the logger and returns once its writer is held mid-recovery: the
  // start itself must not wait for the recovery (the hold would time out).
  void StartHeld() {
    {
      std::lock_guard lock(g_gate.mu);
      g_gate.held = g_gate.open = g_gate.timed_out = false;
    }
    internal::SetRecoveryHookForTesting(&HoldRecovery);
    ASSERT_TRUE(InitializeLogger());
    std::unique_lock lock(g_gate.mu);
    ASSERT_FALSE(g_gate.open);
    ASSERT_TRUE(g_gate.cv.wait_for(lock, std::chrono::seconds(20),
                                   [] { return g_gate.held; }));
    ASSERT_FALSE(g_gate.timed_out) << "the start waited for the recovery";
  }

  void Release() {
    std::lock_guard lock(g_gate.mu);
    g_gate.open = true;
    g_gate.cv.notify_all();
  }

  void RemoveHourlyFiles() {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().extension() == ".dwelp")
        fs::remove(entry.path());
    }
  }

  // Prints "<name> i." from two threads at once, `count` lines each.
  static void PrintFromTwoThreads(const std::string& name, int count) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < count; ++i)
          PrintLog("", "r.cc", 1, "R", 6,
                   name + std::to_string(t) + " " + std::to_string(i) + ".");
      });
    }
    for (auto& thread : threads)
      thread.join();
  }
};

// "<name> 0." .. "<name> <count-1>."
std::vector<std::string> Numbered(const std::string& name, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(name + " " + std::to_string(i) + ".");
  return out;
}

// The `texts` found in the cache's `records`, in the records' order.
std::vector<std::string> TextsIn(const std::vector<std::string>& records,
                                 const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  for (const std::string& record : records) {
    for (const std::string& text : texts) {
      if (Contains(record, text))
        found.push_back(text);
    }
  }
  return found;
}

// Where the first of `records` that holds `text` is; records.size() when
// none does.
size_t IndexOfRecord(const std::vector<std::string>& records,
                     const std::string& text) {
  size_t i = 0;
  while (i < records.size() && !Contains(records[i], text))
    ++i;
  return i;
}

// Each of `lines` is in the log text once, in this order, after `*at`; `*at`
// moves to the last one.
void ExpectOnceInOrder(const std::string& text,
                       const std::vector<std::string>& lines,
                       size_t* at) {
  for (const std::string& line : lines) {
    const std::string whole = "] " + line + "\n";
    EXPECT_EQ(CountOf(text, whole), 1u) << line;
    const size_t found = text.find(whole);
    if (found == std::string::npos)
      continue;
    EXPECT_GE(found, *at) << "out of order: " << line;
    *at = found;
  }
}

// Lines printed while the lines a dead run left are still being written
// come after them in the log, each once, and are in the crash cache behind
// them at once: a death in the middle of the recovery loses neither. A stop
// in the middle waits for the recovery.
TEST_F(LoggerRecoveryTest, LinesPrintedDuringASlowRecoveryFollowTheLeftOnes) {
  constexpr int kDead = 40;
  constexpr int kNew = 30;
  const std::vector<std::string> dead = Numbered("dead0", kDead);
  // The dead run's cache: taken mid-recovery of a run whose own lines are
  // cached but not yet written, as a kill there would leave it.
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  for (const std::string& text : dead)
    PrintLog("", "d.cc", 1, "D", 6, std::string(text));
  const std::string left = FileBytes(CachePath());
  Release();
  UnInitializeLogger();
  // Written since: released from the cache.
  EXPECT_TRUE(LineCache::Recover(CachePath()).empty());
  const std::string copy = (dir_ / "left.mmap3").string();
  std::ofstream(copy, std::ios::binary) << left;
  ASSERT_EQ(TextsIn(LineCache::Recover(copy), dead), dead);

  const struct {
    const char* name;
    std::function<std::string(std::string)> cache;  // what the run left
    int recovered;                                  // lines that come back
  } lefts[] = {
      {"no cache", nullptr, 0},
      {"a dead run's lines", [](std::string b) { return b; }, kDead},
      {"a damaged header",
       [](std::string b) {
         b[0] ^= 1;
         return b;
       },
       0},
      {"a record damaged midway",
       [](std::string b) {
         b[b.find("dead0 25.")] ^= 0x20;
         return b;
       },
       25},
      {"cut short", [](std::string b) { return b.substr(0, b.size() / 2); }, 0},
  };
  const std::vector<std::string> fresh[2] = {Numbered("new0", kNew),
                                             Numbered("new1", kNew)};
  for (const auto& c : lefts) {
    for (const bool stop_during : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (stop_during ? ", stopped during" : ", flushed"));
      RemoveHourlyFiles();
      fs::remove(CachePath());
      if (c.cache)
        std::ofstream(CachePath(), std::ios::binary) << c.cache(left);
      ASSERT_NO_FATAL_FAILURE(StartHeld());
      PrintFromTwoThreads("new", kNew);
      const std::vector<std::string> want(dead.begin(),
                                          dead.begin() + c.recovered);

      // A death now: the next start would find the left lines, then the new
      // ones, each thread's in its order. Other threads of the program may
      // print too (and have their lines in the left ring): only this test's
      // lines are looked at.
      const std::vector<std::string> cached = LineCache::Recover(CachePath());
      EXPECT_EQ(TextsIn(cached, dead), want);
      for (const auto& mine : fresh)
        EXPECT_EQ(TextsIn(cached, mine), mine);
      if (!want.empty()) {
        const size_t last_left = IndexOfRecord(cached, want.back());
        for (const auto& mine : fresh)
          EXPECT_LT(last_left, IndexOfRecord(cached, mine.front()));
      }

      if (stop_during) {
        std::thread stopper([] { UnInitializeLogger(); });
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!internal::StopRequestedForTesting() &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        EXPECT_TRUE(internal::StopRequestedForTesting());
        Release();
        stopper.join();
      } else {
        Release();
        Flush();
        UnInitializeLogger();
      }
      {
        std::lock_guard lock(g_gate.mu);
        EXPECT_FALSE(g_gate.timed_out) << "the start waited for the recovery";
      }

      const FileText f = ReadLog(PathOf("2026121708"));
      ASSERT_TRUE(f.result.ok()) << f.result.message;
      size_t at = 0;
      ExpectOnceInOrder(f.text, want, &at);
      for (const auto& mine : fresh) {
        size_t from = at;
        ExpectOnceInOrder(f.text, mine, &from);
      }
      if (!want.empty()) {
        for (const auto& mine : fresh)
          EXPECT_GT(f.text.find("] " + mine.front() + "\n"), at);
      }
      // No more than these: not the records after a damaged one.
      EXPECT_EQ(CountOf(f.text, "[d.cc:1, D] "), want.size()) << f.text;
      EXPECT_EQ(CountOf(f.text, "[r.cc:1, R] "), size_t{2 * kNew}) << f.text;
      // All of it is in the file now: nothing is left for the next start.
      EXPECT_TRUE(LineCache::Recover(CachePath()).empty());
    }
  }
}

// A line accepted as soon as the start has returned is in the crash cache
// already: a kill at once brings it back at the next start. The dead run's
// ring is nearly full, so that taking it over takes a while.
TEST_F(LoggerRecoveryTest, LinesPrintedAsTheStartReturnsAreCachedAtOnce) {
  constexpr size_t kDead = 100;
  const std::string filler(70u << 10, 'f');
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  for (size_t i = 0; i < kDead; ++i)
    PrintLog("", "d.cc", 1, "D", 6, "left " + std::to_string(i) + "." + filler);
  const std::string left = FileBytes(CachePath());
  Release();
  UnInitializeLogger();
  RemoveHourlyFiles();
  std::ofstream(CachePath(), std::ios::binary | std::ios::trunc) << left;
  // Other threads of the program may print too: only this test's lines are
  // counted.
  const std::vector<std::string> own = Numbered("left", kDead);
  ASSERT_EQ(TextsIn(LineCache::Recover(CachePath()), own), own);

  {
    std::lock_guard lock(g_gate.mu);
    g_gate.held = g_gate.open = g_gate.timed_out = false;
  }
  // What a kill right after the print would leave, read at once: through a
  // descriptor opened before and into room made before.
  const int fd = open(CachePath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string snapshot(left.size(), '\0');
  internal::SetRecoveryHookForTesting(&HoldRecovery);
  ASSERT_TRUE(InitializeLogger());
  PrintLog("", "n.cc", 1, "N", 6, "accepted at once");
  const ssize_t got = pread(fd, snapshot.data(), snapshot.size(), 0);
  close(fd);
  Release();
  UnInitializeLogger();
  {
    std::lock_guard lock(g_gate.mu);
    EXPECT_FALSE(g_gate.timed_out) << "the start waited for the recovery";
  }
  ASSERT_EQ(got, static_cast<ssize_t>(snapshot.size()));
  const std::string copy = (dir_ / "at_once.mmap3").string();
  std::ofstream(copy, std::ios::binary) << snapshot;
  const std::vector<std::string> cached = LineCache::Recover(copy);
  ASSERT_EQ(TextsIn(cached, own), own);
  const size_t at_once = IndexOfRecord(cached, "accepted at once");
  ASSERT_LT(at_once, cached.size()) << "a kill now would lose the line";
  EXPECT_GT(at_once, IndexOfRecord(cached, own.back()));

  const FileText f = ReadLog(PathOf("2026121708"));
  ASSERT_TRUE(f.result.ok()) << f.result.message;
  EXPECT_EQ(CountOf(f.text, "[d.cc:1, D] left "), kDead);
  EXPECT_EQ(CountOf(f.text, "] accepted at once\n"), 1u);
  EXPECT_GT(f.text.find("] accepted at once\n"),
            f.text.rfind("[d.cc:1, D] left "));
}

}  // namespace
}  // namespace base::log
