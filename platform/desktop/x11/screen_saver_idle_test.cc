// The session's idle time on an X server of the test's own (Xvfb): it grows
// while nothing happens and starts over at a key press.
#include "desktop/x11/screen_saver_idle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

namespace desktop::x11 {
namespace {

using namespace std::chrono_literals;

TEST(ScreenSaverIdleTest, GrowsWhileIdleAndStartsOverAtAKeyPress) {
  std::string error;
  auto server = webshell::testing::XvfbServer::Start(&error, "640x480x24");
  ASSERT_TRUE(server) << error;
  auto idle = ScreenSaverIdle::Open(server->display(), &error);
  ASSERT_TRUE(idle) << error;

  const std::optional<uint64_t> first = idle->IdleMs();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(400ms);
  const std::optional<uint64_t> later = idle->IdleMs();
  ASSERT_TRUE(later);
  EXPECT_GE(*later, *first + 300) << *first << " then " << *later;

  const std::string log =
      (std::filesystem::temp_directory_path() /
       ("screen_saver_idle_xdotool_" + std::to_string(::getpid()) + ".log"))
          .string();
  ::setenv("DISPLAY", server->display().c_str(), 1);
  const pid_t pid = webshell::testing::Spawn({"xdotool", "key", "a"}, log);
  ASSERT_GT(pid, 0);
  const int status = webshell::testing::WaitExit(pid, 10s);
  if (status < 0)
    webshell::testing::EndChild(pid, 1s);
  ASSERT_EQ(status, 0) << webshell::testing::ReadFile(log);
  std::filesystem::remove(log);

  const std::optional<uint64_t> after = idle->IdleMs();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *later) << "the key press did not reset the idle time";
}

TEST(ScreenSaverIdleTest, NoDisplayGivesNoReader) {
  std::string error;
  EXPECT_FALSE(ScreenSaverIdle::Open(":4095", &error));
  EXPECT_EQ(error, "cannot open display");
}

}  // namespace
}  // namespace desktop::x11
