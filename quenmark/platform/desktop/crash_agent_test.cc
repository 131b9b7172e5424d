/*
 * Checks the crash agent in two ways: its helpers for names, paths and files run in this process
 * with no agent library to be found, and a spawned probe process loads the agent, then dies or
 * reports a panic. The first fixture points the program folder, the cache folder and the
 * configuration store at places of its own and undoes that afterwards. The second hands the child
 * its settings through the environment and argv, waits for it to end, then judges it by its wait
 * status, its captured output and the files below its cache folder.
 */
#include "quenmark/platform/desktop/crash_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quenmark/platform/desktop/crash_agent_for_test.h"
#include "util/file/temp_dir_for_test.h"

extern char** environ;

namespace tv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test that asked for it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The error code keeps a missing folder from throwing: it lists as empty, which the tests use to
// show that nothing was written. The order of the entries is unspecified, so callers index the
// result only after checking that it holds one file.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    files.push_back(entry.path().string());
  return files;
}

// An in-memory store. A key that is not set reads as empty, and both subscriptions drop their
// listener, so no login or version update ever arrives in the tests of this process.
class FakeConfig : public CrashAgentConfig {
 public:
  std::string GetDataString(const std::string& key) override {
    auto it = strings.find(key);
    return it != strings.end() ? it->second : std::string();
  }
  std::string GetLogDir() override { return log_dir; }
  void SubscribeLoginStatusUpdate(const std::string&, LoginListener) override {}
  void SubscribeStringConfigUpdate(const std::string&,
                                   const std::string&,
                                   StringListener) override {}

  // Looked up on every GetDataString call, so a test can change it after SetUp without installing
  // the store again.
  std::map<std::string, std::string> strings;
  std::string log_dir;
};

// No agent library can be found here: every test of this file runs without
// one, so that none depends on another having loaded it.
class CrashAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.Path("program"));
    SetProgramDirForTesting(temp_.Path("program"));
    cache_ = temp_.Path("cache");
    setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    SetCrashAgentConfig(&config_);
  }
  // The installed store is not owned by the code under test, so it is taken out before config_ is
  // destroyed. The empty folder name brings back the executable's own folder.
  void TearDown() override {
    SetCrashAgentConfig(nullptr);
    SetProgramDirForTesting("");
    unsetenv("XDG_CACHE_HOME");
  }
  // Spelled out here instead of asking GetQuorvinDataDir, so that the tests check that function
  // against an independent value.
  std::string DataDir() const { return cache_ + "/Halvenor/tavelin"; }

  util::file::TempDirForTest temp_;
  std::string cache_;
  FakeConfig config_;
};

// The flag is compared as it stands, with neither trimming nor case folding: "True" and "true "
// both give the normal bundle id.
TEST_F(CrashAgentTest, DeveloperIdentityOnlyForTheExactFlag) {
  const struct {
    const char* value;
    const char* bundle_id;
  } cases[] = {
      {"true", "com.halvenor.tavelin.app.windev"},
      {"True", "com.halvenor.tavelin.app.win"},
      {"1", "com.halvenor.tavelin.app.win"},
      {"true ", "com.halvenor.tavelin.app.win"},
      {"", "com.halvenor.tavelin.app.win"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ChooseQuorvinIdentity(c.value).bundle_id, c.bundle_id);
  }
}

// The argument comes before the stored full version, which comes before "1.0.0". Both kinds of
// slash in the branch turn into underscores, so feature\x/y ends up as feature_x_y.
TEST_F(CrashAgentTest, VersionTextFromArgumentOrDataStrings) {
  const struct {
    const char* name;
    std::string argument;
    std::map<std::string, std::string> strings;
    std::string expected;
  } cases[] = {
      {"nothing set", "", {}, "1.0.0(local)"},
      {"argument and branch with separators",
       "2.1",
       {{"dkey_vorn_branch", "feature\\x/y"}},
       "2.1(feature_x_y)"},
      {"full version string",
       "",
       {{"dkey_app_full_version", "2.1.0.7"},
        {"dkey_vorn_branch", "release/2.1"}},
       "2.1.0.7(release_2.1)"},
      {"argument wins",
       "3.0",
       {{"dkey_app_full_version", "2.1.0.7"}},
       "3.0(local)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole map, so that no key of an earlier case is left to influence this one.
    config_.strings = c.strings;
    EXPECT_EQ(MakeQuorvinVersion(c.argument), c.expected);
  }
}

TEST_F(CrashAgentTest, PathsFollowTheProgramFolderAndVersion) {
  std::string program = temp_.Path("program");
  EXPECT_EQ(GetAgentModuleDir(""), program);
  EXPECT_EQ(GetAgentModuleDir("2.1.0.7"), program + "/2.1.0.7");
  // A version a page could have set never leads the loader elsewhere.
  for (const char* version : {"..", "../evil", "1.2/../../x", "/tmp", "1..2",
                              ".1", "1.", "1.2a", "1 2"}) {
    // Each of these breaks the form of digits in dot-separated groups: "1..2", ".1" and "1." have
    // an empty group, "1.2a" and "1 2" a character that is neither digit nor dot. The answer is
    // then the plain program folder, not an empty path.
    EXPECT_EQ(GetAgentModuleDir(version), program) << version;
  }
  // One group without a dot is a valid version too.
  EXPECT_EQ(GetAgentModuleDir("12"), program + "/12");
  EXPECT_EQ(GetCrashHandlerPath(), program + "/TavelinCrashHandler");
  // The handler's path follows the stored version at the time of the call: the same call gave the
  // plain program folder just before this key was set.
  config_.strings["dkey_app_full_version"] = "2.1.0.7";
  EXPECT_EQ(GetCrashHandlerPath(), program + "/2.1.0.7/TavelinCrashHandler");
}

TEST_F(CrashAgentTest, DataFolderIsPrivateAndNeedsAHome) {
  EXPECT_EQ(GetQuorvinDataDir(), DataDir());
  struct stat st;
  ASSERT_EQ(stat(DataDir().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // HOME belongs to the whole process, so its value is kept here and put back at the end of the
  // test.
  std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", temp_.Path("home").c_str(), 1);
  EXPECT_EQ(GetQuorvinDataDir(),
            temp_.Path("home") + "/.cache/Halvenor/tavelin");
  // A relative HOME would make the data folder depend on the current directory, so it counts as no
  // home at all and the answer is empty.
  setenv("HOME", "relative", 1);
  EXPECT_EQ(GetQuorvinDataDir(), "");
  setenv("HOME", home.c_str(), 1);
}

TEST_F(CrashAgentTest, LargeLogsAreReplacedByTheirLastMebibyte) {
  const int64_t kMiB = 1048576;
  std::string logs = temp_.Path("logs");
  fs::create_directories(logs);
  auto make = [&](const std::string& name, int64_t size) {
    std::string path = logs + "/" + name;
    std::ofstream out(path, std::ios::binary);
    // The running alphabet makes the content depend on the position, so a copy that starts one
    // byte too early or too late compares as different.
    for (int64_t i = 0; i < size; ++i)
      out.put(static_cast<char>('a' + i % 26));
    return path;
  };
  // The limit itself still passes: exactly 1048576 bytes are kept under the original path.
  std::string exact = make("exact.dwelp", kMiB);
  EXPECT_EQ(ShortenLogFile(exact), exact);

  std::string larger = make("larger.dwelp", kMiB + 1);
  std::string copy = ShortenLogFile(larger);
  EXPECT_EQ(copy, DataDir() + "/shortlogs/larger.dwelp");
  // With one byte over the limit, the last mebibyte starts at offset 1, so the copy lacks the
  // first "a" and begins with "b".
  std::string original = ReadAll(larger);
  EXPECT_EQ(ReadAll(copy), original.substr(1));

  // No folder in the path: kept as it is, whatever its size.
  EXPECT_EQ(ShortenLogFile("bare.dwelp"), "bare.dwelp");

  testing::internal::CaptureStderr();
  // A log that cannot be opened keeps its own path as the answer, and the failure is told on
  // standard error only. The panic test further down relies on the same rule for log files that do
  // not exist.
  std::string missing = logs + "/missing.dwelp";
  EXPECT_EQ(ShortenLogFile(missing), missing);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Error opening source file: " + missing),
            std::string::npos);
}

// A null text counts as empty but the separator stays, so "x" with a null second text is written
// as "x" and two newlines. Only two nulls together write nothing.
TEST_F(CrashAgentTest, PanicLogHoldsBothTextsAndIsPrivate) {
  const struct {
    const char* name;
    const char* text1;
    const char* text2;
    bool written;
    std::string content;
  } cases[] = {
      {"both", "panicked", "trace", true, "panicked\n\ntrace"},
      {"first null", nullptr, "x", true, "\n\nx"},
      {"second null", "x", nullptr, true, "x\n\n"},
      {"both null", nullptr, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case without the folder lets the case with two nulls show that its own call
    // left no file behind.
    fs::remove_all(DataDir() + "/panics");
    std::string path = WritePanicLog(c.text1, c.text2);
    EXPECT_EQ(!path.empty(), c.written);
    if (path.empty()) {
      EXPECT_TRUE(FilesIn(DataDir() + "/panics").empty());
      continue;
    }
    EXPECT_EQ(fs::path(path).parent_path(), DataDir() + "/panics");
    // Ten is the length of "_panic.log"; the digits before it change from run to run and are not
    // checked.
    EXPECT_EQ(path.substr(path.size() - 10), "_panic.log");
    EXPECT_EQ(ReadAll(path), c.content);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The panic log must not depend on the agent: the report returns false, yet the file with both
// texts is there.
TEST_F(CrashAgentTest, WithoutTheAgentPanicsAreStillLoggedButNotReported) {
  EXPECT_FALSE(InitQuorvin());
  EXPECT_FALSE(ReportPanic("boom", "trace", true));
  std::vector<std::string> panics = FilesIn(DataDir() + "/panics");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(ReadAll(panics[0]), "boom\n\ntrace");

  // Without an agent both setters fail but still print their line. The version appears in it in
  // full, while for the user id only the label may be seen.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(SetUserId("user-1234"));
  EXPECT_FALSE(SetQuorvinVersion("2.1(local)"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SetUserId: "), std::string::npos);
  // The user id itself does not reach the output.
  EXPECT_EQ(out.find("user-1234"), std::string::npos);
  EXPECT_NE(out.find("SetQuorvinVersion: 2.1(local)"), std::string::npos);
}

// ---- A real process that loads the agent and crashes on purpose.

struct ProbeResult {
  // The raw value from waitpid, to be read with WIFSIGNALED, WTERMSIG and their like, not compared
  // directly.
  int status = 0;
  std::string crash_dir;
};

// Changes nothing in this process: the child gets its folders from Run, so this fixture needs no
// clean-up beyond its temporary folder.
class CrashProbeTest : public ::testing::Test {
 protected:
  ProbeResult Run(const std::string& how, bool with_agent) {
    // One cache folder for each kind of run, such as "cache-segv" and "cache-segv-none", so that a
    // test looping over several crashes finds exactly one report in each.
    std::string cache =
        temp_.Path("cache-" + how + (with_agent ? "" : "-none"));
    std::string logs = temp_.Path("logs");
    fs::create_directories(logs);
    std::vector<std::string> env;
    // Variables that are set anew below are left out of the copy, since a name given twice would
    // leave it open which value the child reads. rfind with position 0 tests for a prefix.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("ASAN_OPTIONS=", 0) == 0 ||
          entry.rfind("TSAN_OPTIONS=", 0) == 0 ||
          entry.rfind("XDG_CACHE_HOME=", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    // The sanitizers' own handlers stay out of the agent's way.
    const std::string no_handlers =
        "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_"
        "sigill=0";
    env.push_back("ASAN_OPTIONS=detect_leaks=0:" + no_handlers);
    env.push_back("TSAN_OPTIONS=halt_on_error=1:" + no_handlers);
    env.push_back("XDG_CACHE_HOME=" + cache);
    env.push_back("PROBE_LOG_DIR=" + logs);
    if (!with_agent) {
      // An empty folder as the program's keeps the agent library out of reach, so the child's
      // set-up fails and it runs on without an agent.
      fs::create_directories(temp_.Path("empty"));
      env.push_back("PROBE_PROGRAM_DIR=" + temp_.Path("empty"));
    } else {
      // The agent library beside the probe in the build's output folder.
      env.push_back("PROBE_PROGRAM_DIR=" +
                    fs::path(QDP_QUORVEXT).parent_path().string());
    }
    // These pointers lead into the strings of env, so env must not grow or change between here and
    // the spawn. The closing null marks the end of the list.
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QDP_CRASH_PROBE;
    std::vector<char*> argv = {program.data(), const_cast<char*>(how.c_str()),
                               nullptr};
    ProbeResult result;
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to a file that each run truncates, so probe.out tells of
    // the latest run only.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     temp_.Path("probe.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                          envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // Once this returns the child has ended, so its output and reports can be read without a race.
    waitpid(pid, &result.status, 0);
    // Kept for the tests, which look for the child's process id in the report's name and text.
    pid_ = pid;
    result.crash_dir = cache + "/Halvenor/tavelin/crashes";
    return result;
  }

  util::file::TempDirForTest temp_;
  pid_t pid_ = -1;
};

// An uncaught exception also ends in SIGABRT, so only the "(terminate)" in the reason tells it
// from a plain abort.
TEST_F(CrashProbeTest, FatalSignalWritesReportWithContextAndBacktraceThenDies) {
  const struct {
    const char* how;
    int signo;
    const char* reason;
    // The frame that crashed is named (an optimised build moves a throw
    // into an unnamed cold part of the function).
    const char* frame;
  } cases[] = {
      {"segv", SIGSEGV, "reason: signal 11 SIGSEGV\n", "ProbeCrashHere"},
      {"abort", SIGABRT, "reason: signal 6 SIGABRT\n", "ProbeCrashHere"},
      {"fpe", SIGFPE, "reason: signal 8 SIGFPE\n", "ProbeCrashHere"},
      {"bus", SIGBUS, "reason: signal 7 SIGBUS\n", "ProbeCrashHere"},
      {"ill", SIGILL, "reason: signal 4 SIGILL\n", "ProbeCrashHere"},
      {"terminate", SIGABRT, "reason: signal 6 SIGABRT (terminate)\n", "main+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ProbeResult result = Run(c.how, true);
    // The report must not swallow the signal: the process still has to die of it, so that its
    // parent sees the true cause.
    ASSERT_TRUE(WIFSIGNALED(result.status)) << ReadAll(temp_.Path("probe.out"));
    EXPECT_EQ(WTERMSIG(result.status), c.signo);
    std::vector<std::string> reports = FilesIn(result.crash_dir);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(fs::path(reports[0])
                  .filename()
                  .string()
                  .rfind("crash_" + std::to_string(pid_), 0),
              0u);
    struct stat st;
    ASSERT_EQ(stat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string report = ReadAll(reports[0]);
    for (const std::string& line : {
             std::string(c.reason),
             "pid: " + std::to_string(pid_) + "\n",
             std::string("bundle_id=com.halvenor.tavelin.app.win\n"),
             std::string("product=tavelin\n"),
             std::string("version=1.0.0(release_2.1)\n"),
             std::string("custom.is_pop_dialog=true\n"),
             "custom.procname_by_procid_" + std::to_string(pid_) +
                 "=tavelin_main\n",
             std::string("build.vorn_build_id=4711\n"),
             std::string("build.vorn_job_id=815\n"),
             std::string("build.channel_id=stable\n"),
             std::string("user.account_id=user-42\n"),
             std::string("version.version=2.1.0.7(release_2.1)\n"),
             std::string("version.app_version=2.1.0.7(release_2.1)\n"),
             std::string("[backtrace]\n"),
             std::string(c.frame),
             std::string("[end]\n"),
         }) {
      EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
  }
}

TEST_F(CrashProbeTest, WithoutTheAgentTheSignalTakesItsDefaultCourse) {
  ProbeResult result = Run("segv", false);
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(WTERMSIG(result.status), SIGSEGV);
  EXPECT_TRUE(FilesIn(result.crash_dir).empty());
  // Shows that the probe got through its set-up without an agent before it died; it flushes its
  // output ahead of the crash.
  EXPECT_NE(ReadAll(temp_.Path("probe.out")).find("init:0"), std::string::npos);
}

TEST_F(CrashProbeTest, PanicReportAttachesPanicLogAndCurrentLogs) {
  ProbeResult result = Run("panic", true);
  ASSERT_TRUE(WIFEXITED(result.status));
  // The probe returns 0 only after the panic branch; 2 would mean a missing argument and 9 that it
  // ran on past the crash function.
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  std::string out = ReadAll(temp_.Path("probe.out"));
  EXPECT_NE(out.find("init:1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("reported:1\n"), std::string::npos) << out;

  std::string data = fs::path(result.crash_dir).parent_path().string();
  std::vector<std::string> panics = FilesIn(data + "/panics");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(ReadAll(panics[0]), "panicked at main.rs:1\n\nstack line");

  std::vector<std::string> reports = FilesIn(result.crash_dir);
  ASSERT_EQ(reports.size(), 1u);
  // Reports made on request are named "report_", those of a fatal signal "crash_".
  EXPECT_EQ(fs::path(reports[0]).filename().string().rfind("report_", 0), 0u);
  std::string report = ReadAll(reports[0]);
  std::string logs = temp_.Path("logs");
  // The entries ending in "tavelin_" and "vomrex_" have no newline because the file names go on
  // after that prefix.
  for (const std::string& line : {
           std::string("reason: exception 0xfff00fff flags 1\n"),
           "panic_info=" + panics[0] + "\n",
           // Missing log files are attached under their own paths.
           "tavelin.log.mmap3=" + logs + "/tavelin.log.mmap3\n",
           "tavelin_=" + logs + "/tavelin_",
           "vomrex_=" + logs + "/vomrex_",
           std::string("user.account_id=user-42\n"),
       }) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  // The opening marker is 12 characters long with its newline, so an "[end]" at trace + 12 would
  // mean an empty backtrace. The check below asks for a position beyond trace + 13.
  size_t trace = report.find("[backtrace]\n");
  ASSERT_NE(trace, std::string::npos);
  // At least one frame between the markers.
  EXPECT_GT(report.find("[end]\n"), trace + 13);
}

}  // namespace
}  // namespace tv
