#include "util/ui_automation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/core_test_support.h"

namespace tavelin::util {
namespace {

// A private session bus for the test, ended with it. It listens in a
// folder of the test's own: the machine's session configuration would put
// its socket in the machine's /tmp.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::string command =
        "dbus-daemon --session --nofork --print-address=1 --print-pid=1 "
        "--address='unix:dir=" +
        folder_.path() + "' 2>/dev/null & echo started";
    FILE* out = ::popen(command.c_str(), "r");
    // The daemon prints its address and pid on its own lines.
    char line[512];
    while (out && std::fgets(line, sizeof(line), out)) {
      std::string text(line);
      while (!text.empty() && text.back() == '\n')
        text.pop_back();
      if (text.rfind("unix:", 0) == 0)
        address_ = text;
      else if (!text.empty() && text != "started" && pid_ == 0)
        pid_ = std::atoi(text.c_str());
      if (!address_.empty() && pid_ != 0)
        break;
    }
    if (out)
      ::pclose(out);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0)
      ::kill(pid_, SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  ::util::file::TempDirForTest folder_;
  std::string address_;
  pid_t pid_ = 0;
};

TEST(UiAutomationTest, NeedsAnAccessibilityBus) {
  tavelin::testing::LogLines lines;
  // Without any bus: an error, and the process goes on.
  unsetenv("AT_SPI_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ShellResult<std::unique_ptr<UiAutomation>> none = create_ui_automation();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ShellError::Unsupport("no accessibility bus"));

  // On a session bus the accessibility bus is started on demand (as the
  // desktop's service files say), and the client starts.
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ShellResult<std::unique_ptr<UiAutomation>> client = create_ui_automation();
  ASSERT_TRUE(client) << client.error();
  EXPECT_GE(client.value()->DesktopCount(), 0);
  EXPECT_EQ(lines.With("4 no accessibility bus").size(), 1u);
}

}  // namespace
}  // namespace tavelin::util
