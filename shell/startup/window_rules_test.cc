// The window policy on real windows: the focus moved by another X client
// (xdotool), passing windows that go when they lose it, and pages whose web
// process is ended by its pid, as a crash would end it. Each case runs in a
// child process with the stand-in library recording every model call.
#include "startup/run_hooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appstate/app_state.h"
#include "content/content_updater.h"
#include "webshell/testing/page_eval.h"
#include "window/window_registry.h"
#include "window/window_test_support.h"
#include "window/windows_manager.h"

namespace tavelin::startup {
namespace window_rules_test {
namespace {

namespace fs = std::filesystem;
using bridge::testing::RunInChildProcess;
using webshell::testing::RunMainLoopUntil;
constexpr auto Eval = webshell::testing::EvalInPage;
using window::testing::ShellHarness;
using namespace std::chrono_literals;

// No session bus or settings daemon of the desktop: a bus that the toolkit
// found on the test's display would end the process when the display goes.
const bool kNoDesktopServices = [] {
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

// The shell's hooks and windows manager on the harness's application, with
// the main window up and focused as after a start.
class Shell {
 public:
  Shell() {
    register_run_hooks(shell.app(), shell.state());
    window::setup_windows_manager(shell.app(), shell.state());
    main = shell.app().GetWindow(window::kMainWindowLabel);
    EXPECT_TRUE(main);
    EXPECT_TRUE(RunMainLoopUntil([&] { return main->IsVisible(); }));
    testing::reset_page_crash_count();
  }

  // A shown window of the package's empty page, made as the shell makes
  // its windows; null (with a failure) when it could not be.
  std::shared_ptr<webshell::Window> Open(const std::string& label) {
    webshell::WindowOptions options;
    options.url = "empty.html";
    options.size = {200, 150};
    ShellResult<void> made = window::add_window_option(label, options);
    EXPECT_TRUE(made.ok()) << label << ": " << made.error().Display();
    std::shared_ptr<webshell::Window> window = shell.app().GetWindow(label);
    EXPECT_TRUE(window) << label;
    if (window) {
      EXPECT_TRUE(RunMainLoopUntil([&] { return window->IsVisible(); }));
    }
    return window;
  }

  // Moves the keyboard focus as the user would, through the X server.
  void Focus(webshell::Window& window) {
    ASSERT_TRUE(RunMainLoopUntil([&] { return window.NativeHandle() != 0; }));
    const std::string command = "xdotool windowfocus --sync " +
                                std::to_string(window.NativeHandle()) +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(RunMainLoopUntil([&] { return window.IsFocused(); }))
        << window.label();
  }

  // How many lines of the shell's log hold `part`.
  size_t Logged(const std::string& part) const {
    return shell.log().With(part).size();
  }
  // Runs the main loop until `window` has lost the focus once more than
  // `blurs_before` times and the rule for a window losing it has decided
  // as often: the launch box and the note log what they did (after their
  // delay), any other window is decided by the blur's own handler.
  bool AwaitBlurDecided(const std::string& label, size_t blurs_before) {
    const std::string blur = "window event: focused, " + label + ", false";
    const bool checked = label == "launchbox" || label == "select-text-note";
    return RunMainLoopUntil([&] {
      const size_t blurs = Logged(blur);
      const size_t decided =
          checked ? Logged(label + " stays: ") + Logged("hide " + label)
                  : blurs;
      return blurs > blurs_before && decided >= blurs;
    });
  }

  size_t Count(const std::string& call) const {
    size_t count = 0;
    for (const std::string& line : shell.Calls())
      count += line == call;
    return count;
  }

  ShellHarness shell;
  std::shared_ptr<webshell::Window> main;
};

std::string FocusCall(int method, const std::string& label) {
  return "kWindowState " + std::to_string(method) + " {\"window_name\":\"" +
         label + "\"}";
}

TEST(WindowRulesTest, FocusChangesReachTheLibraryAndMainWakesTheUpdate) {
  RunInChildProcess([] {
    Shell s;
    auto other = s.Open("other");
    ASSERT_TRUE(other);
    s.Focus(*other);
    // Drains a wake-up the start's own focus of main gave.
    (void)content::wait_for_content_update_wakeup(0ms);
    s.Focus(*s.main);
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return s.Count(FocusCall(2, "other")) >= 1 &&
             s.Count(FocusCall(1, "other")) >= 1 &&
             s.Count(FocusCall(1, "main")) >= 1;
    })) << s.Count(FocusCall(2, "other"))
        << " " << s.Count(FocusCall(1, "other")) << " "
        << s.Count(FocusCall(1, "main"));
    EXPECT_TRUE(content::wait_for_content_update_wakeup(0ms));
    // Another window's focus gives none.
    const size_t main_blurs = s.Logged("window event: focused, main, false");
    const size_t other_focuses = s.Logged("window event: focused, other, true");
    s.Focus(*other);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return s.Logged("window event: focused, main, false") > main_blurs &&
             s.Logged("window event: focused, other, true") > other_focuses;
    }));
    (void)content::wait_for_content_update_wakeup(0ms);  // main's blur
    s.Focus(*s.main);
    EXPECT_TRUE(content::wait_for_content_update_wakeup(0ms));
    EXPECT_FALSE(
        s.shell.log().With("window event: focused, other, false").empty());
    EXPECT_FALSE(s.shell.log()
                     .With("Window focus state true update succeeded for: main")
                     .empty());
  });
}

TEST(WindowRulesTest, TheTrayMenuClosesWhenItLosesTheFocus) {
  RunInChildProcess([] {
    Shell s;
    for (int round = 0; round < 2; ++round) {
      // The second round is the second right click: a new menu opens.
      auto menu = s.Open("tray-menu");
      ASSERT_TRUE(menu) << round;
      s.Focus(*menu);
      s.Focus(*s.main);
      ASSERT_TRUE(RunMainLoopUntil([&] {
        return !s.shell.app().GetWindow("tray-menu");
      })) << round;
    }
  });
}

TEST(WindowRulesTest, ThePassingWindowsFollowTheirBlurRules) {
  struct Case {
    const char* name;
    const char* label;
    const char* ui_state;  // of the launch box or the note
    // Where the user turns from the focused window: a satellite of the
    // launch box, opened from it as its menus are, or (null) the main
    // window.
    const char* turns_to;
    bool stays_shown;
    // The rule's logged decision (null: a window no rule watches).
    const char* decision;
  };
  const Case cases[] = {
      {"small launch box", "launchbox", "mini", nullptr, false,
       "hide launchbox"},
      {"launch box in chat", "launchbox", "chat", nullptr, true,
       "launchbox stays: ui state chat"},
      {"small launch box turning to its satellite", "launchbox", "mini",
       "launchbox-menu", true, "launchbox stays: launchbox-menu is shown"},
      {"unpinned note", "select-text-note", "unfixed", nullptr, false,
       "hide select-text-note"},
      {"pinned note", "select-text-note", "fixed", nullptr, true,
       "select-text-note stays: ui state fixed"},
      {"any other window", "settings", "mini", nullptr, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInChildProcess([&] {
      Shell s;
      appstate::store_launchbox_ui_state(s.shell.state(), c.ui_state);
      appstate::store_select_text_note_ui_state(s.shell.state(), c.ui_state);
      auto window = s.Open(c.label);
      ASSERT_TRUE(window);
      s.Focus(*window);
      const size_t blurs = s.Logged("window event: focused, " +
                                    std::string(c.label) + ", false");
      // A satellite is opened only now: one shown earlier took the focus
      // when it showed, and the focus moving on to the launch box would
      // have hidden it (its own rule) before the box was left.
      std::shared_ptr<webshell::Window> elsewhere = s.main;
      if (c.turns_to) {
        elsewhere = s.Open(c.turns_to);
        ASSERT_TRUE(elsewhere);
      }
      s.Focus(*elsewhere);
      ASSERT_TRUE(s.AwaitBlurDecided(c.label, blurs));
      if (c.decision) {
        EXPECT_GE(s.Logged(c.decision), 1u);
      }
      EXPECT_TRUE(RunMainLoopUntil(
          [&] { return window->IsVisible() == c.stays_shown; }));
      EXPECT_TRUE(window->IsAlive());
      if (c.turns_to) {
        EXPECT_TRUE(elsewhere->IsVisible());
      }
    });
  }
}

TEST(WindowRulesTest, ASatelliteHidesAndHandsTheFocusBackToTheLaunchBox) {
  RunInChildProcess([] {
    Shell s;
    appstate::store_launchbox_ui_state(s.shell.state(), "chat");
    auto launchbox = s.Open("launchbox");
    auto satellite = s.Open("launchbox-menu");
    ASSERT_TRUE(launchbox && satellite);
    s.Focus(*satellite);
    s.Focus(*s.main);
    ASSERT_TRUE(RunMainLoopUntil([&] { return !satellite->IsVisible(); }));
    EXPECT_TRUE(launchbox->IsVisible());
    EXPECT_TRUE(RunMainLoopUntil([&] { return launchbox->IsFocused(); }));
  });
}

TEST(WindowRulesTest, ShowingOrHidingTheLaunchBoxWakesTheContentUpdate) {
  RunInChildProcess([] {
    Shell s;
    window::add_window_created_listener(&content::on_window_created);
    appstate::store_launchbox_ui_state(s.shell.state(), "chat");
    auto launchbox = s.Open("launchbox");
    auto other = s.Open("other");
    ASSERT_TRUE(launchbox && other);
    EXPECT_EQ(s.shell.log().With("window created launchbox").size(), 1u);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return s.Logged("window launchbox visible changed true") >= 1;
    }));
    // The focus on the launch box, which wakes nothing: main has lost it
    // (a wake-up) before the wake-ups so far are drained.
    s.Focus(*launchbox);
    s.shell.Drain();
    (void)content::wait_for_content_update_wakeup(0ms);
    ASSERT_TRUE(window::hide_window_by_label(s.shell.app(), "other").ok());
    ASSERT_TRUE(RunMainLoopUntil([&] { return !other->IsVisible(); }));
    s.shell.Drain();
    EXPECT_FALSE(content::wait_for_content_update_wakeup(0ms));
    ASSERT_TRUE(window::hide_window_by_label(s.shell.app(), "launchbox").ok());
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return !s.shell.log()
                  .With("window launchbox visible changed false")
                  .empty();
    }));
    EXPECT_TRUE(content::wait_for_content_update_wakeup(0ms));
    const size_t shown =
        s.shell.log().With("window launchbox visible changed true").size();
    launchbox->Show();
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return s.shell.log()
                 .With("window launchbox visible changed true")
                 .size() > shown;
    }));
    EXPECT_TRUE(content::wait_for_content_update_wakeup(0ms));
  });
}

// The web processes the engine started for this process, alive.
std::set<pid_t> WebProcesses() {
  std::set<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    const size_t open = line.find('(');
    if (close == std::string::npos || open == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z' &&
        line.substr(open + 1, close - open - 1) == "WebKitWebProces") {
      found.insert(std::stoi(name));
    }
  }
  return found;
}

TEST(WindowRulesTest, ACrashedPageIsReloadedFourTimesWithinAMinute) {
  RunInChildProcess([] {
    Shell s;
    size_t finished = 0;
    s.shell.app().AddPageLoadHandler(
        [&](webshell::Window& window, const webshell::PageLoadEvent& event) {
          if (window.label() == "crashy" &&
              event.kind == webshell::PageLoadKind::kFinished)
            ++finished;
        });
    // The windows the shell makes hidden at start (the text tool bar and
    // note) load their pages in processes of their own after the main
    // window shows: each has its page answering (so its process is up)
    // before the processes so far are taken as not crashy's.
    for (const std::shared_ptr<webshell::Window>& window :
         s.shell.app().Windows()) {
      ASSERT_TRUE(RunMainLoopUntil([&] {
        return Eval(*window, "document.readyState") == "\"complete\"";
      })) << window->label();
    }
    std::set<pid_t> before = WebProcesses();
    auto crashy = s.Open("crashy");
    ASSERT_TRUE(crashy);
    ASSERT_TRUE(RunMainLoopUntil([&] { return finished == 1; }));
    const std::string url = crashy->Url();
    for (int crash = 1; crash <= 5; ++crash) {
      SCOPED_TRACE(crash);
      pid_t page_process = 0;
      ASSERT_TRUE(RunMainLoopUntil([&] {
        for (pid_t pid : WebProcesses()) {
          if (!before.count(pid))
            page_process = pid;
        }
        return page_process != 0;
      }));
      before.insert(page_process);
      ASSERT_EQ(kill(page_process, SIGKILL), 0);
      if (crash <= 4) {
        ASSERT_TRUE(RunMainLoopUntil(
            [&] { return finished == static_cast<size_t>(crash) + 1; }));
        EXPECT_EQ(crashy->Url(), url);
      }
    }
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return s.shell.CallsWith("event_webview_crash").size() == 5; }));
    // The fifth stays crashed: the handler that would have reloaded it has
    // said so, and nothing it posted is left to run.
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return s.Logged("page stays crashed: crashy, 5 crashes") == 1;
    }));
    s.shell.Drain();
    EXPECT_EQ(finished, 5u);
    EXPECT_EQ(s.shell.log().With("page crashed: crashy, " + url).size(), 5u);
  });
}

// A port of this host that nothing listens on.
int ClosedPort() {
  const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(socket_fd);
  return ntohs(address.sin_port);
}

TEST(WindowRulesTest, EveryLoadStepIsReportedNatively) {
  RunInChildProcess([] {
    Shell s;
    auto page = s.Open("steps");
    ASSERT_TRUE(page);
    const std::string step =
        R"("MV501":"steps","MV502":"halvenor://tavelin/empty.html?)";
    auto reported = [&](const std::string& what) {
      for (const std::string& call : s.shell.CallsWith(step)) {
        if (call.find(what) != std::string::npos)
          return true;
      }
      return false;
    };
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return reported(R"("MV503":"started","MV504":"0","MV505":"")") &&
             reported(R"("MV503":"finished","MV504":"0","MV505":"")");
    }));
    EXPECT_FALSE(s.shell.log().With("page load: steps, Started").empty());
    EXPECT_FALSE(s.shell.log().With("page load: steps, Finished").empty());
    const std::string failing =
        "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    page->Navigate(failing);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return !s.shell
                  .CallsWith(R"("MV501":"steps","MV502":")" + failing +
                             R"(","MV503":"error","MV504":"1",)"
                             R"("MV505":"content loading failed")")
                  .empty();
    }));
    EXPECT_FALSE(s.shell.log().With("page load: steps, Failed").empty());
  });
}

TEST(WindowRulesTest, PagesOpenNoWindowsAndReportTheirErrors) {
  RunInChildProcess([] {
    Shell s;
    auto page = s.Open("scripted");
    ASSERT_TRUE(page);
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return Eval(*page, "location.pathname + ' ' + document.readyState") ==
             "\"/empty.html complete\"";
    }));
    const size_t windows = s.shell.app().Windows().size();
    // Without the opener (this application has no plugins), nothing opens.
    EXPECT_EQ(Eval(*page,
                   "window.open('https://example.invalid/', 'x') === "
                   "undefined"),
              "true");
    EXPECT_EQ(Eval(*page, "window.open() === undefined"), "true");
    Eval(*page,
         "setTimeout(function () { throw new Error('boom'); }, 0);"
         "var s = document.createElement('script');"
         "s.src = 'halvenor://tavelin/no-such-script.js';"
         "document.head.appendChild(s); true");
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return !s.shell.CallsWith(R"("MV504":"3")").empty() &&
             !s.shell.CallsWith(R"("MV504":"4")").empty();
    }));
    EXPECT_EQ(s.shell.CallsWith(R"("MV501":"scripted")").size() >= 2, true);
    EXPECT_FALSE(s.shell.CallsWith("boom").empty());
    EXPECT_FALSE(
        s.shell.CallsWith("SCRIPT error: halvenor://tavelin/no-such-script.js")
            .empty());
    // What the page asked for is handled by now.
    s.shell.Drain();
    EXPECT_EQ(s.shell.app().Windows().size(), windows);
  });
}

}  // namespace
}  // namespace window_rules_test
}  // namespace tavelin::startup
