// The session's idle time on an X server of the test's own (Xvfb): it grows
// while nothing happens and starts over at a key press.
#include "desktop/x11/screen_saver_idle.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

namespace desktop::x11 {
namespace {

using namespace std::chrono_literals;

// Sets the screen saver of `display` to start after one idle second and
// waits, up to `limit`, for the server's notice that it started.
bool WaitForScreenSaver(const std::string& display,
                        std::chrono::milliseconds limit) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x)
    return false;
  int event_base = 0;
  int error_base = 0;
  bool started = false;
  if (XScreenSaverQueryExtension(x, &event_base, &error_base)) {
    XScreenSaverSelectInput(x, DefaultRootWindow(x), ScreenSaverNotifyMask);
    XSetScreenSaver(x, 1, 0, DontPreferBlanking, AllowExposures);
    XFlush(x);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!started) {
      while (!started && XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        started = event.type == event_base + ScreenSaverNotify &&
                  reinterpret_cast<XScreenSaverNotifyEvent*>(&event)->state ==
                      ScreenSaverOn;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (started || left <= 0ms)
        break;
      pollfd readable = {ConnectionNumber(x), POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(left.count()));
    }
    // Back to the server's default for the rest of the case.
    XSetScreenSaver(x, -1, -1, DefaultBlanking, DefaultExposures);
  }
  XCloseDisplay(x);
  return started;
}

TEST(ScreenSaverIdleTest, GrowsWhileIdleAndStartsOverAtAKeyPress) {
  std::string error;
  auto server = webshell::testing::XvfbServer::Start(&error, "640x480x24");
  ASSERT_TRUE(server) << error;
  auto idle = ScreenSaverIdle::Open(server->display(), &error);
  ASSERT_TRUE(idle) << error;

  const std::optional<uint64_t> first = idle->IdleMs();
  ASSERT_TRUE(first);
  // The server starts its screen saver after one idle second and says so:
  // the idle time has grown by then.
  ASSERT_TRUE(WaitForScreenSaver(server->display(), 10s));
  const std::optional<uint64_t> later = idle->IdleMs();
  ASSERT_TRUE(later);
  EXPECT_GE(*later, *first + 300) << *first << " then " << *later;

  const std::string log =
      (std::filesystem::temp_directory_path() /
       ("screen_saver_idle_xdotool_" + std::to_string(::getpid()) + ".log"))
          .string();
  // For the key press only: later cases keep their own display.
  const char* old_display = ::getenv("DISPLAY");
  const std::optional<std::string> kept =
      old_display ? std::optional<std::string>(old_display) : std::nullopt;
  ::setenv("DISPLAY", server->display().c_str(), 1);
  const pid_t pid = webshell::testing::Spawn({"xdotool", "key", "a"}, log);
  if (kept)
    ::setenv("DISPLAY", kept->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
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
