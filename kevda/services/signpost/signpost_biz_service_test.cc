/*
 * Checks the cold start marker across real processes and the enable flag's hold over trace
 * sections. Each test gets an empty runtime folder through the environment, so no marker from the
 * machine's own session can change the outcome. The cold start test runs the service in forked
 * children first and then in the test process, and all of them meet in that one folder.
 */
#include "kevda/services/signpost/signpost_biz_service_impl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "util/signpost/signpost.h"

namespace kevda {
namespace {

// Points XDG_RUNTIME_DIR at a fresh folder for the test's life.
class SignpostBizServiceTest : public ::testing::Test {
 protected:
  SignpostBizServiceTest() : log_(false) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_old_ = old != nullptr;
    // Copied, since the setenv below may invalidate the pointer that getenv returned.
    if (had_old_)
      old_ = old;
    runtime_dir_ = log_.temp().Path("run");
    std::filesystem::create_directories(runtime_dir_);
    setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
  }
  ~SignpostBizServiceTest() override {
    if (had_old_)
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  // Whether a new process sees a cold start.
  static bool ColdStartInChild() {
    pid_t child = fork();
    if (child == 0) {
      SignpostBizServiceImpl service;
      service.OnInit();
      // The answer travels in the exit code, 10 for cold and 20 for not. _exit skips the exit
      // handlers and the fixture's destructor, which belong to the parent and must run there
      // alone.
      _exit(service.IsColdStartup() ? 10 : 20);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status) == 10;
  }

  test::LogCaptureForTest log_;
  std::string runtime_dir_;
  std::string old_;
  bool had_old_ = false;
};

TEST_F(SignpostBizServiceTest, OnlyTheFirstProcessOfTheLoginStartsCold) {
  SignpostBizServiceImpl fresh;
  EXPECT_TRUE(fresh.GetEnable());
  EXPECT_FALSE(fresh.IsColdStartup());
  EXPECT_EQ(fresh.GetProcessCreateTime(), 0u);

  EXPECT_TRUE(ColdStartInChild());
  EXPECT_TRUE(
      std::filesystem::exists(runtime_dir_ + "/" + kColdStartMarkerName));
  // The first process has ended; the marker stays until the login ends.
  EXPECT_FALSE(ColdStartInChild());
  SignpostBizServiceImpl here;
  here.OnInit();
  EXPECT_FALSE(here.IsColdStartup());
  EXPECT_EQ(here.GetProcessCreateTime(),
            util::signpost::GetProcessCreateTime());
  EXPECT_NE(here.GetProcessCreateTime(), 0u);
}

TEST_F(SignpostBizServiceTest, SectionsPassOnlyWhileEnabled) {
  SignpostBizServiceImpl service;
  auto* data = util::signpost::SignpostData::GetInstance();
  // SignpostData is shared by the whole process, so the test compares with the count found here,
  // not with zero.
  const size_t before = data->OpenSections();
  service.SetEnable(false);
  service.SetBeginEvent("start", "window", 1);
  EXPECT_EQ(data->OpenSections(), before);
  EXPECT_FALSE(service.GetEnable());
  service.SetEnable(true);
  service.SetBeginEvent("start", "window", 1);
  EXPECT_EQ(data->OpenSections(), before + 1);
  service.SetEndEvent("start", "window", 1);
  EXPECT_EQ(data->OpenSections(), before);
}

}  // namespace
}  // namespace kevda
