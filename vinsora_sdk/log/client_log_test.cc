/*
 * Checks the client log through the files it leaves behind. Cases about the process's logger run
 * in child processes, because its off switch and its drain at exit concern a whole process; the
 * others build a Logger on the fixture's path and read the file after its destructor has joined
 * the writer. Parent and child share one temporary folder through an environment variable, which
 * the fixture sets up and clears.
 */
#include "vinsora_sdk/log/client_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "vinsora_sdk/client/stored_config_for_test.h"
#include "vinsora_sdk/log/client_log_for_test.h"

namespace vinsora {
namespace {

namespace fs = std::filesystem;

class ClientLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client started by an earlier case switched the log off, and the
    // process's logger is made only once.
    ResetClientLogForTest();
    // The cases' child processes start the logger's thread: each is a fresh
    // run of this program (a fork of a process with threads may not start
    // any), which finds the parent's folder in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set only in a child, which runs SetUp again from the start and must use the parent's folder
    // for the parent to see its file.
    if (const char* parent = std::getenv(kDirVariable)) {
      dir_ = parent;
    } else {
      // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
      std::string pattern = (fs::temp_directory_path() / "vinsora_log_XXXXXX");
      ASSERT_NE(mkdtemp(pattern.data()), nullptr);
      dir_ = pattern;
      ASSERT_EQ(setenv(kDirVariable, dir_.c_str(), 1), 0);
    }
    path_ = dir_ + "/" + kClientLogFileName;
  }
  void TearDown() override {
    // Without this the next case would take itself for a child and reuse the removed folder.
    unsetenv(kDirVariable);
    fs::remove_all(dir_);
    ResetClientLogForTest();
  }

  static constexpr char kDirVariable[] = "VINSORA_CLIENT_LOG_TEST_DIR";

  // A missing file gives no lines, and the newline ending the last line adds no empty one.
  std::vector<std::string> Lines(const std::string& path) const {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  std::string dir_;
  std::string path_;
};

// Linux lists one entry per thread of the process in this folder.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST_F(ClientLogTest, OffMakesNoFileAndStartsNoThread) {
  // In a child process: the off switch holds for the rest of a process.
  EXPECT_EXIT(
      {
        VinsoraConfig config;
        config.log_dir = dir_;
        test::StoreConfig(config);
        DisableClientLog();
        const size_t threads = ThreadCount();
        for (int i = 0; i < 100; ++i)
          ClientLogEntry(kClientLogError, __FILE__, "Off", __LINE__)
              << "dropped " << i;
        const bool quiet = !Logger::Created() && !fs::exists(path_) &&
                           ThreadCount() == threads;
        std::_Exit(quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent looks too, after the child has ended.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ClientLogTest, OnWritesToTheConfiguredFolderUntilExit) {
  // The child leaves through std::exit, which destroys static objects and so drains the logger;
  // _Exit would skip that.
  EXPECT_EXIT(
      {
        VinsoraConfig config;
        config.log_dir = dir_;
        test::StoreConfig(config);
        ClientLogEntry(kClientLogInfo, __FILE__, "On", __LINE__) << "kept";
        std::exit(Logger::Created() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> lines = Lines(path_);
  // The start line, the entry and the end line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(":Vinsora::Logger::Start@:87] Start..."),
            std::string::npos);
  EXPECT_NE(lines[1].find("[client_log_test.cc:On@:"), std::string::npos);
  EXPECT_NE(lines[1].find("] kept"), std::string::npos);
  EXPECT_NE(lines[2].find(" End..."), std::string::npos);
}

TEST_F(ClientLogTest, LineCarriesTimePrefixAndMessage) {
  {
    // The inner scope ends the logger, so the file is complete before it is read.
    Logger logger(path_);
    ClientLogEntry(kClientLogInfo, "/src/some/where/request.cc",
                   "utils::LogRequest", 42, &logger)
        << "tag" << std::string_view(", n=") << int32_t{-5} << " "
        << uint32_t{7} << " h\xC3\xA9";
    ClientLogEntry(kClientLogError, "x.cc", "F", 1, &logger) << "bad";
  }
  const std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 4u);
  // The logger runs in this process, so the pid is known exactly; the thread id is only matched as
  // digits.
  const std::string ids =
      "\\[pid=" + std::to_string(getpid()) + "\\]\\[tid=[0-9]+\\]";
  const std::string time =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:"
      "[0-9]{2}:[0-9]{3}";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(time + " " + ids +
                           "\\[Info\\]\\[client_log.cc:Vinsora::Logger::"
                           "Start@:87\\] Start...")))
      << lines[0];
  // Covers each kind of append: -5 and 7 pass through the 64-bit overloads, and the two UTF-8
  // bytes come out unchanged.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(time + " " + ids +
                           "\\[Info\\]\\[request.cc:utils::LogRequest@:42\\] "
                           "tag, n=-5 7 h\xC3\xA9")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(time + " " + ids + "\\[Error\\]\\[x.cc:F@:1\\] bad")))
      << lines[2];
  // The end line is written directly by the writer, without the pid, level and place prefix.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(time + " End...")))
      << lines[3];
}

TEST_F(ClientLogTest, RotatesPastEightMebibytes) {
  // Exactly 8388608 bytes, which is not yet over the bound because the comparison is strict; any
  // further line tips it.
  const std::string before(kClientLogRotateBytes, 'p');
  std::ofstream(path_, std::ios::binary) << before;
  std::ofstream(path_ + ".bak", std::ios::binary) << "older";
  {
    // The first batch written (the start line, perhaps with the next one)
    // takes the file past the bound.
    Logger logger(path_);
    // The old backup is only 5 bytes long, so a backup of at least the bound shows that the rename
    // has happened.
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] {
          std::error_code missing;
          const uintmax_t size = fs::file_size(path_ + ".bak", missing);
          return !missing && size >= kClientLogRotateBytes;
        },
        10000));
    // Pushed after the rename, so it can only land in the new file.
    ClientLogEntry(kClientLogInfo, "a.cc", "F", 2, &logger) << "after";
  }
  const uintmax_t bak_size = fs::file_size(path_ + ".bak");
  EXPECT_GT(bak_size, kClientLogRotateBytes);
  std::ifstream bak(path_ + ".bak", std::ios::binary);
  std::string head(before.size(), '\0');
  // Reads exactly the filler, which leaves the stream at the line the logger appended.
  bak.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, before);
  std::string rest;
  std::getline(bak, rest);
  EXPECT_NE(rest.find("Start..."), std::string::npos);
  // A new file continues the log.
  const std::vector<std::string> lines = Lines(path_);
  // No second start line: the same logger goes on after rotating, and this short file is not
  // rotated at the end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] after"), std::string::npos);
  EXPECT_NE(lines[1].find(" End..."), std::string::npos);
}

TEST_F(ClientLogTest, EntriesFromManyThreadsAllReachTheFile) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  {
    Logger logger(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop variable is copied, since it changes while the thread runs; the logger outlives
      // the threads, which are joined inside its scope.
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEach; ++i)
          ClientLogEntry(kClientLogInfo, "t.cc", "T", t, &logger) << "n" << i;
      });
    }
    for (auto& thread : threads)
      thread.join();
  }
  // The start line, every entry and the end line.
  EXPECT_EQ(Lines(path_).size(), static_cast<size_t>(kThreads * kEach + 2));
}

TEST(LogTimeTest, FormatsWithAColonBeforeTheMilliseconds) {
  // Single digits show the zero padding: 89 ms must print as 089.
  LogTime t{2026, 3, 4, 5, 6, 7, 89};
  EXPECT_EQ(FormatLogTime(t), "2026-03-04 05:06:07:089");
}

}  // namespace
}  // namespace vinsora
