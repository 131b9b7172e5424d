#include "system_tray/system_tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/threading/looper_test_util.h"
#include "theme_manager/theme_manager.h"
#include "webshell/testing/status_panel_for_test.h"
#include "window/window_test_support.h"
#include "window/windows_manager.h"

namespace tavelin::system_tray {
namespace {

using bridge::testing::RunInChildProcess;
using webshell::testing::RunMainLoopUntil;
using window::testing::ShellHarness;

// A message bus of the test's own (dbus-daemon in a private folder, no
// service activation), ended with the object.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
           "Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/"
           "busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    std::string config_arg = "--config-file=" + config;
    const char* argv[] = {"dbus-daemon", "--nofork", "--print-address=1",
                          config_arg.c_str(), nullptr};
    gint out = -1;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<gchar**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                     G_SPAWN_DO_NOT_REAP_CHILD),
            nullptr, nullptr, &pid_, nullptr, &out, nullptr, nullptr)) {
      return;
    }
    char buffer[512];
    std::string line;
    for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
      const ssize_t n = read(out, buffer, sizeof(buffer));
      if (n <= 0)
        break;
      line.append(buffer, static_cast<size_t>(n));
    }
    close(out);
    if (line.find('\n') != std::string::npos)
      address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

// A folder for the bus, removed with the object.
struct BusDir {
  BusDir() {
    std::string pattern_path =
        (std::filesystem::temp_directory_path() / "tray_bus_XXXXXX").string();
    char* pattern = pattern_path.data();
    path = mkdtemp(pattern);
  }
  ~BusDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

using TestWatcher = webshell::testing::StatusPanelForTest;

// One monitor of scale 1.5, in physical pixels.
std::vector<TrayMonitor> ScaledMonitor() {
  return {TrayMonitor{0, 0, 2880, 1620, 1.5}};
}

TEST(SystemTrayTest, ClicksShowMainOpenTheMenuOnceAndAnswerItsPlace) {
  RunInChildProcess([] {
    BusDir dir;
    PrivateBus bus(dir.path);
    ASSERT_TRUE(bus.ok());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    TestWatcher watcher(bus.address());
    ASSERT_TRUE(watcher.ready());
    ShellHarness shell;
    window::setup_windows_manager(shell.app(), shell.state());

    // Before any right click: the all-zero answer, light.
    EXPECT_EQ(get_menu_position_info().ToCompactString(),
              R"({"click_position":[0.0,0.0],"monitor_position":[0.0,0.0],)"
              R"("monitor_size":[0.0,0.0],"uses_light_theme":true})");

    TraySetup setup;
    setup.first_delay = std::chrono::milliseconds(0);
    setup.monitors = ScaledMonitor;
    setup.state = &shell.state();
    // The desktop's answer about light surfaces: light, dark, or none with
    // a reason.
    auto desktop = std::make_shared<std::optional<bool>>(true);
    setup.light_theme = [desktop](std::string* error) {
      if (!*desktop)
        *error = "Failed to query registry value";
      return *desktop;
    };
    setup_system_tray(shell.app(), setup);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return !shell.log().With("create system tray times:1 success").empty();
    }));
    EXPECT_FALSE(watcher.item().empty());

    auto main = shell.app().GetWindow(window::kMainWindowLabel);
    ASSERT_TRUE(main);
    watcher.Click("Activate", 10, 10);
    ASSERT_TRUE(RunMainLoopUntil([&] { return main->IsVisible(); }));
    EXPECT_EQ(shell.log().With("system tray icon clicked").size(), 1u);
    EXPECT_EQ(shell.CallsWith(R"("MV51":"tray_mod")").size(), 1u);

    watcher.Click("ContextMenu", 300, 150);
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return shell.app().GetWindow("tray-menu") != nullptr; }));
    auto menu = shell.app().GetWindow("tray-menu");
    EXPECT_FALSE(menu->IsDecorated());
    // At the click, in logical pixels.
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return menu->OuterPosition() == webshell::Position{200, 100};
    }));
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return menu->Url().find("tray-menu.html") != std::string::npos;
    })) << menu->Url();
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return shell.AnswerFor("tray-menu.html") != 0; }));
    EXPECT_EQ(shell.AnswerFor("tray-menu.html"), 200);
    EXPECT_EQ(get_menu_position_info().ToCompactString(),
              R"({"click_position":[200.0,100.0],"monitor_position":[0.0,0.0],)"
              R"("monitor_size":[2880.0,1620.0],"uses_light_theme":true})");
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return !shell.CallsWith("OnPageMod").empty(); }));

    // While the menu is open another right click only logs.
    watcher.Click("ContextMenu", 30, 30);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return !shell.log().With("Tray menu window already exists").empty();
    }));
    EXPECT_EQ(shell.CallsWith("OnPageMod").size(), 1u);
    EXPECT_NE(get_menu_position_info().ToCompactString().find("[200.0,100.0]"),
              std::string::npos);
    EXPECT_TRUE(shell.log().With("Failed to get system theme").empty());
    *desktop = false;
    EXPECT_NE(get_menu_position_info().ToCompactString().find(
                  R"("uses_light_theme":false)"),
              std::string::npos);
    // An unreadable setting is told and counts as light.
    *desktop = std::nullopt;
    EXPECT_NE(get_menu_position_info().ToCompactString().find(
                  R"("uses_light_theme":true)"),
              std::string::npos);
    const std::vector<std::string> warned =
        shell.log().With("Failed to get system theme: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0],
              "4 Failed to get system theme: Failed to query registry value, "
              "using default (light)");

    tray_menu_exit_app(shell.app());
    EXPECT_EQ(shell.CallsWith(R"("MV51":"tray_menu")").size(), 2u);
    // The exit asked for before Run ends it at once with that code.
    EXPECT_EQ(shell.app().Run(), 0);
  });
}

// A desktop without a settings portal and without settings schemas has no
// settings store to ask: the reader says so rather than guess.
TEST(SystemTrayTest, NoDesktopSettingsStoreIsTold) {
  RunInChildProcess([] {
    BusDir dir;
    // Before anything of the toolkit reads them: no schemas anywhere.
    const std::string empty = dir.path + "/share";
    std::filesystem::create_directories(empty);
    setenv("XDG_DATA_DIRS", empty.c_str(), 1);
    setenv("XDG_DATA_HOME", empty.c_str(), 1);
    unsetenv("GSETTINGS_SCHEMA_DIR");
    PrivateBus bus(dir.path);
    ASSERT_TRUE(bus.ok());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    std::string error;
    EXPECT_EQ(theme::desktop_uses_light_theme(&error), std::nullopt);
    EXPECT_EQ(error, "Failed to open registry key");
    EXPECT_FALSE(theme::desktop_prefers_dark());
  });
}

// "New conversation" from another page takes the main window to the chat
// page's address for a new conversation, never to the bare one, which
// reopens the conversation open before; on the chat page the page hears
// the event instead.
TEST(SystemTrayTest, NewConversationOpensTheChatPageOnANewOne) {
  RunInChildProcess([] {
    ShellHarness shell;
    window::setup_windows_manager(shell.app(), shell.state());
    auto main = shell.app().GetWindow(window::kMainWindowLabel);
    ASSERT_TRUE(main);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return main->Url().find('/') != std::string::npos;
    })) << main->Url();
    const std::string url = main->Url();
    const std::string folder = url.substr(0, url.rfind('/') + 1);
    main->Navigate(folder + "launch.html");
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return main->Url() == folder + "launch.html";
    })) << main->Url();

    tray_menu_new_conversation(shell.app());
    EXPECT_EQ(shell.log()
                  .With("new conversation: the main window goes to the chat "
                        "page")
                  .size(),
              1u);
    // Nobody is signed in here, so the page keeps the query it would
    // otherwise take out of its address once it has opened no conversation.
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return main->Url() == folder + "chat.html?new";
    })) << main->Url();

    tray_menu_new_conversation(shell.app());
    EXPECT_EQ(shell.log().With("new conversation on the open chat page").size(),
              1u);
    EXPECT_EQ(shell.CallsWith("new_conversation").size(), 2u);
  });
}

TEST(SystemTrayTest, CreationIsTriedAgainAndEndsWhenTheLoopHasEnded) {
  RunInChildProcess([] {
    BusDir dir;
    PrivateBus bus(dir.path);
    ASSERT_TRUE(bus.ok());
    // A session without a watcher: every attempt is refused.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ShellHarness shell;
    TraySetup setup;
    setup.first_delay = std::chrono::milliseconds(0);
    setup.retry_delay = std::chrono::milliseconds(20);
    setup.max_attempts = 3;
    setup_system_tray(shell.app(), setup);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return !shell.log().With("create system tray times:3, has error").empty();
    }));
    webshell::testing::RunMainLoopFor(200);
    EXPECT_EQ(shell.log().With(", has error").size(), 3u);
    EXPECT_TRUE(shell.log().With("times:4").empty());

    // Once the main loop has ended, the request can reach nobody.
    ASSERT_TRUE(
        shell.app().PostToMainThread(FROM_HERE, [&] { shell.app().Exit(0); }));
    EXPECT_EQ(shell.app().Run(), 0);
    setup.max_attempts = 1;
    setup_system_tray(shell.app(), setup);
    base::threading::test::WaitUntil(
        [&] { return !shell.log().With("channel recv error").empty(); }, 4000);
    EXPECT_EQ(shell.log()
                  .With("create system tray times:1, channel recv error")
                  .size(),
              1u);
  });
}

// The quit road: the shell's exit handlers end its workers. An attempt that
// falls due while they run asks a main loop that has ended; it must be
// answered (refused) so that the worker, and with it the exit, can end.
TEST(SystemTrayTest, AnAttemptDueWhileTheShellQuitsDoesNotHoldTheExit) {
  RunInChildProcess([] {
    BusDir dir;
    PrivateBus bus(dir.path);
    ASSERT_TRUE(bus.ok());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ShellHarness shell;
    TraySetup setup;
    setup.first_delay = std::chrono::milliseconds(100);
    setup.max_attempts = 1;
    bool answered = false;
    shell.app().AddRunEventHandler([&](const webshell::RunEvent& event) {
      if (event.kind == webshell::RunEventKind::kReady)
        shell.app().Exit(0);
      if (event.kind != webshell::RunEventKind::kExit)
        return;
      answered = base::threading::test::WaitUntil(
          [&] {
            return !shell.log().With("create system tray times:1").empty();
          },
          5000);
    });
    setup_system_tray(shell.app(), setup);
    EXPECT_EQ(shell.app().Run(), 0);
    if (!answered) {
      // The worker waits for ever: ending the workers would never return.
      std::fprintf(stderr, "the tray attempt still waits after the loop\n");
      std::_Exit(1);
    }
    EXPECT_EQ(shell.log()
                  .With("create system tray times:1, channel recv error")
                  .size(),
              1u);
  });
}

}  // namespace
}  // namespace tavelin::system_tray
