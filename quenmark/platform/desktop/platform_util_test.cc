#include "quenmark/platform/desktop/platform_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "kevda/framework/runtime/log_capture_for_test.h"

namespace tv {
namespace platform_util_test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path dir =
        std::filesystem::path(logs_.temp().path()) / "program folder";
    std::filesystem::create_directories(dir);
    probe_ = (dir / "tavelin probe").string();
    std::filesystem::copy_file(QDP_RESTART_PROBE, probe_);
    out_ = logs_.temp().Path("probe.out");
    setenv("RESTART_PROBE_OUT", out_.c_str(), 1);
  }
  void TearDown() override { unsetenv("RESTART_PROBE_OUT"); }

  // Waits for the child and gives what it wrote.
  std::string Reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return ReadAll(out_);
  }

  kevda::test::LogCaptureForTest logs_;
  std::string probe_;
  std::string out_;
};

TEST_F(RestartTest, StartsProgramWithWaitOptionAndNoInheritedDescriptors) {
  // A descriptor without close-on-exec, as a careless library might leave.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  RestartOutcome outcome = RestartApp(probe_, "/nonexistent/fallback");
  close(leaked);
  ASSERT_GT(outcome.pid, 0);
  EXPECT_FALSE(outcome.fallback);
  std::string wait_option = "--restart_wait_pid=" + std::to_string(getpid());
  EXPECT_EQ(Reap(outcome.pid),
            "arg:" + probe_ + "\narg:" + wait_option + "\nfds: 0 1 2\n");
  std::string log = logs_.Text();
  EXPECT_NE(log.find("start process_path: \"" + probe_ + "\" " + wait_option),
            std::string::npos);
  EXPECT_NE(log.find("sub process PID:" + std::to_string(outcome.pid)),
            std::string::npos);
  // The lines name this unit (as support knows it, spelling included) and
  // the exported function.
  EXPECT_NE(log.find("[platfrom_util:"), std::string::npos);
  EXPECT_NE(log.find(", RestartApp] start process_path: "), std::string::npos);
}

TEST_F(RestartTest, FailedStartFallsBackOrGivesUp) {
  struct Case {
    const char* name;
    std::string program;
    bool fallback_exists;
    bool started;
    const char* expected_log;
  };
  const Case cases[] = {
      {"missing program, fallback runs", "/nonexistent/tavelin", true, true,
       "ShellExecuteW create process success"},
      {"missing program and fallback", "/nonexistent/tavelin", false, false,
       "ShellExecuteW failed,error:2GetLastError:2"},
      {"empty path", "", true, false, "file_path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out_);
    RestartOutcome outcome = RestartApp(
        c.program, c.fallback_exists ? probe_ : "/nonexistent/fallback");
    EXPECT_EQ(outcome.pid > 0, c.started);
    EXPECT_EQ(outcome.fallback, c.started);
    if (outcome.pid > 0) {
      // The fall-back runs under the requested program's name.
      std::string text = Reap(outcome.pid);
      EXPECT_EQ(text.rfind("arg:" + c.program + "\narg:--restart_wait_pid=", 0),
                0u)
          << text;
    }
    std::string log = logs_.Text();
    EXPECT_NE(log.find("CreateProcess failed,error:"), std::string::npos);
    EXPECT_NE(log.find(c.expected_log), std::string::npos) << log;
    // Support filters the restart's lines by this source and function.
    EXPECT_NE(log.find("[platfrom_util:"), std::string::npos) << log;
    EXPECT_EQ(log.find("[platform_util.cc:"), std::string::npos) << log;
    EXPECT_NE(log.find(", RestartApp] CreateProcess failed,error:"),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace platform_util_test
}  // namespace tv
