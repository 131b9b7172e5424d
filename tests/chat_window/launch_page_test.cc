// The launch ("About") page in the real shell, as a user reads it: the
// library's network model read when the page loads, shown as "connected" or
// "not connected" and the type of the active network, as the base library
// sees it from the same machine; the state and sign-in in a user's words,
// with what only a developer needs in the log; the libraries' licences
// shown inside the notices page with a way back; the English name on the
// window and the icon in an English session; the tray's menu, opened from
// the status icon as a desktop panel does, in the light and the dark
// theme; the chat page's view models
// told when its window is hidden; and the settings page reached from the
// chat page.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "util/networkinfo/network_info.h"
#include "webshell/testing/status_panel_for_test.h"
#include "window_harness.h"
#include "window_run_test.h"
#include "window_x.h"

// The accessibility client and the panel's bus connection keep what they set
// up in glib's allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using base::threading::test::WaitUntil;
using namespace std::chrono_literals;

bool IsNetworkLine(const std::string& text) {
  return text.rfind("connected, ", 0) == 0 ||
         text.rfind("not connected, ", 0) == 0;
}

// The output of a command line, and whether it exited 0.
bool Capture(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return false;
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
    text.append(buffer, n);
  if (out)
    *out = text;
  return pclose(pipe) == 0;
}

// A window's width as the X server has it, or -1 when it is gone.
long WidthOf(unsigned long window) {
  const std::optional<XRect> geometry = WindowGeometry(window);
  return geometry ? geometry->width : -1;
}

size_t CountLines(const std::string& text) {
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  return lines;
}

// The first line of the licence the package copies from the system that
// holds a letter beyond ASCII, without its surrounding blanks.
std::string AccentedLicenceLine() {
  std::ifstream in("/usr/share/doc/libjs-marked/copyright");
  for (std::string line; std::getline(in, line);) {
    bool wide = false;
    for (unsigned char c : line)
      wide = wide || c >= 0x80;
    if (!wide)
      continue;
    const size_t first = line.find_first_not_of(" \t");
    const size_t last = line.find_last_not_of(" \t\r");
    return line.substr(first, last - first + 1);
  }
  return {};
}

using PanelWatcher = webshell::testing::StatusPanelForTest;

// The session start entries the desktop framework wrote for the
// application under the run's private XDG config home: the texts of those
// that start it with "--autolaunch".
std::vector<std::string> AutostartEntries() {
  std::vector<std::string> entries;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!config)
    return entries;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(
           std::filesystem::path(config) / "autostart", ec)) {
    if (file.path().extension() != ".desktop")
      continue;
    std::ifstream in(file.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("--autolaunch") != std::string::npos)
      entries.push_back(text.str());
  }
  return entries;
}

// The settings page's switch: named by its row's heading, whatever role
// the accessibility bridge gives a switch.
const AccessibleNode* AutostartSwitch(const AccessibleNode& tree) {
  return FindNode(tree, [](const AccessibleNode& n) {
    return n.name == "Start at login" && n.role != "heading" &&
           n.role != "section" && n.role != "panel" && n.role != "label" &&
           n.width > 0;
  });
}

bool SwitchOn(const AccessibleNode& node) {
  return node.Has("checked") || node.Has("pressed");
}

// A screenshot kept beside the run's other page shots too, under
// <build>/artifacts/settings_page/.
void KeepShot(const std::string& shot) {
  ASSERT_FALSE(shot.empty());
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::path(shot).parent_path().parent_path().parent_path() / "artifacts" /
      "settings_page";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::copy_file(shot, folder / fs::path(shot).filename(),
                fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The library's own lines for the page states its view models heard
// ("...,state_id:<state>").
size_t LibraryHeard(const WindowRun& run, int state) {
  const std::string mark = ",state_id:" + std::to_string(state);
  std::istringstream lines(run.LogLines("OnPageLifecycleChanged"));
  size_t heard = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(mark);
    heard +=
        at != std::string::npos &&
        line.find_first_of("0123456789", at + mark.size()) != at + mark.size();
  }
  return heard;
}

// One run of the shell for the whole page (the accessibility client serves
// one run per process): the network line, the page's words, the licences,
// then the tray's menu, the chat page's view models told that its window is
// hidden and shown, the settings page opened from the chat page, and the
// tray's menu again, whose "Quit" ends the run.
using LaunchPageTest = WindowRunTest;

TEST_F(LaunchPageTest, NetworkLineWordsLicencesAndTheTrayMenu) {
  std::string error;
  // A screen that holds the settings page at 1600x1000.
  WindowRun::Options options;
  options.screen = "2560x1440x24";
  // A minimal system's session (no locale variable: the C locale) with
  // nothing stored: the window and the icon carry the English name, as
  // the pages speak English, not the default language's.
  options.shell_environment = {
      {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}};
  ASSERT_TRUE(run_.Start(options, &error)) << error;
  // The main window opens on the chat page; its "About" link leads to the
  // launch page.
  auto about = [](const AccessibleNode& t) {
    return FindNode(t, "link", "About");
  };
  std::optional<AccessibleNode> tree = WaitFor(
      "the About link", [&](const AccessibleNode& t) { return about(t); }, 90s);
  ASSERT_TRUE(tree);
  const unsigned long main_window = run_.MainWindow();
  ASSERT_NE(main_window, 0u);
  // The desktop's panel comes up on the session bus; the shell's next
  // attempt puts its icon there while the page is read.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  PanelWatcher panel(address);
  ASSERT_TRUE(panel.ready());

  // --- The network line, as the base library sees it: a debug build (the
  // test builds are) offers it among the developer's rows, folded away.
  ASSERT_TRUE(run_.Click(*about(*tree)));
  tree = WaitFor(
      "the developer's rows offered",
      [](const AccessibleNode& t) {
        return FindNode(t, "push button", "Show developer details");
      },
      120s);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(ShowsPart(*tree, "Network")) << Describe(*tree);
  ASSERT_TRUE(
      run_.Click(*FindNode(*tree, "push button", "Show developer details")));
  auto network_line = [](const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& node) {
      return IsNetworkLine(TextOf(node)) || IsNetworkLine(node.name);
    });
  };
  tree = WaitFor(
      "the network line",
      [&](const AccessibleNode& t) { return network_line(t); }, 120s);
  ASSERT_TRUE(tree);
  const AccessibleNode* line = network_line(*tree);
  std::string text = TextOf(*line);
  if (!IsNetworkLine(text))
    text = line->name;
  std::shared_ptr<util::networkinfo::INetworkInfo> info =
      util::networkinfo::GetActiveNetworkInfo();
  const std::string expected =
      std::string(info->IsConnected() ? "connected" : "not connected") + ", " +
      util::networkinfo::GetNetworkTypeStr();
  EXPECT_EQ(text, expected);
  EXPECT_FALSE(run_.Screenshot("launch_network").empty());

  // --- The page's words: the state as a user reads it; what only a
  // developer needs is in the log.
  auto status = [](const AccessibleNode& t) {
    return FindNode(t, [](const AccessibleNode& n) {
      return TextOf(n) == "Ready" || n.name == "Ready";
    });
  };
  tree = WaitFor("the ready launch page", [&](const AccessibleNode& t) {
    return ShowsPart(t, "The assistant is ready.") && status(t) &&
           FindNode(t, "push button", "Sign in");
  });
  ASSERT_TRUE(tree);
  EXPECT_TRUE(ShowsPart(*tree, "Status"));
  // No library stack, no stand-in, no script. With no application left
  // out, the select-text section names none and offers nothing to undo.
  for (const char* part : {"Library stack", "running", "stand-in",
                           "scripts/run.sh", "accepts any user", "Switched off",
                           "Not offered in", "Paused this session in"}) {
    EXPECT_FALSE(ShowsPart(*tree, part)) << part << "\n" << Describe(*tree);
  }
  EXPECT_EQ(FindNode(*tree, "push button", "Offer it again"), nullptr);
  const AccessibleNode* sign_in = FindNode(*tree, "push button", "Sign in");
  ASSERT_NE(sign_in, nullptr);
  EXPECT_EQ(sign_in->name, "Sign in");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !run_.LogLines("[webview:launch] library stack running").empty();
      },
      20000))
      << TailOf(run_.Output());

  ASSERT_TRUE(run_.Click(*sign_in));
  tree = WaitFor("the sign-in", [&](const AccessibleNode& t) {
    return ShowsPart(t, "Signed in.");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(ShowsPart(*tree, "stand-in")) << Describe(*tree);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return !run_.LogLines("[webview:launch] signed in as the stand-in")
                    .empty();
      },
      20000));
  EXPECT_FALSE(run_.Screenshot("launch_about").empty());

  // --- The notices page: "full text" shows the licence in the page, its
  // accented letters as they are written, with the way back to the list.
  const AccessibleNode* notices = FindNode(*tree, "link", "Notices");
  ASSERT_NE(notices, nullptr);
  ASSERT_TRUE(run_.Click(*notices));
  tree = WaitFor("the notices page", [&](const AccessibleNode& t) {
    return FindNode(t, "document web", "Notices") &&
           FindNode(t, "link", "full text");
  });
  ASSERT_TRUE(tree);
  const std::string accented = AccentedLicenceLine();
  ASSERT_FALSE(accented.empty());
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "full text")));
  tree = WaitFor("the licence", [&](const AccessibleNode& t) {
    return ShowsPart(t, accented) &&
           FindNode(t, "link", "← Back to notices") != nullptr;
  });
  ASSERT_TRUE(tree);
  EXPECT_NE(FindNode(*tree, "document web", "marked: licence · Tavelin"),
            nullptr)
      << Describe(*tree);
  EXPECT_NE(FindNode(*tree,
                     [](const AccessibleNode& n) {
                       return n.role == "heading" &&
                              TextOf(n) == "marked: licence";
                     }),
            nullptr);
  EXPECT_FALSE(ShowsPart(*tree, "DOMPurify 2.4.1"));
  EXPECT_FALSE(run_.Screenshot("launch_licence").empty());
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "← Back to notices")));
  tree = WaitFor("the list again", [&](const AccessibleNode& t) {
    return ShowsPart(t, "DOMPurify 2.4.1") && !ShowsPart(t, accented) &&
           FindNode(t, "document web", "Notices · Tavelin");
  });
  ASSERT_TRUE(tree);
  EXPECT_NE(FindNode(*tree, "link", "← Chat"), nullptr);

  // --- The tray's menu, opened by a right click on the icon.
  ASSERT_TRUE(WaitUntil([&] { return !panel.item().empty(); }, 30000))
      << TailOf(run_.Output());
  // The English name on the window and in the icon's tooltip
  // ("Tavelin 助手" in the default language, which the C locale once got).
  std::string title, tooltip;
  ASSERT_TRUE(
      Capture("xdotool getwindowname " + std::to_string(main_window), &title));
  EXPECT_EQ(title, "Tavelin\n");
  ASSERT_TRUE(Capture("gdbus call --session --dest " + panel.item() +
                          " --object-path /StatusNotifierItem --method "
                          "org.freedesktop.DBus.Properties.Get "
                          "org.kde.StatusNotifierItem ToolTip",
                      &tooltip));
  EXPECT_NE(tooltip.find("'Tavelin'"), std::string::npos) << tooltip;
  // An entry of the menu's own page (titled "Tavelin"): the chat page has a
  // "New conversation" button of its own.
  auto entry = [](const AccessibleNode& t, const std::string& name) {
    const AccessibleNode* page = FindNode(t, [](const AccessibleNode& n) {
      return n.role == "document web" && n.name == "Tavelin";
    });
    const AccessibleNode* node =
        page ? FindNode(*page, "push button", name) : nullptr;
    return node && node->name == name && node->width > 0 && node->height > 0
               ? node
               : nullptr;
  };
  // The menu window: the process's other mapped window, of the menu's
  // width.
  auto open_menu = [&](unsigned long* menu) {
    if (!panel.ContextMenu(300, 150)) {
      ADD_FAILURE() << "the icon took no right click";
      return false;
    }
    *menu = 0;
    const bool shown = WaitUntil(
        [&] {
          for (unsigned long window : run_.VisibleWindows()) {
            if (window != main_window && WidthOf(window) == 200)
              *menu = window;
          }
          return *menu != 0;
        },
        20000);
    if (!shown) {
      ADD_FAILURE() << "no menu window\n"
                    << run_.LogLines("tray") << run_.LogLines("tray-menu");
      return false;
    }
    const bool read =
        WaitFor("the menu's entries", [&](const AccessibleNode& t) {
          return entry(t, "New conversation") && entry(t, "Show Tavelin") &&
                 entry(t, "Quit Tavelin");
        }).has_value();
    EXPECT_TRUE(read) << run_.LogLines("tray") << run_.LogLines("tray-menu");
    return read;
  };
  auto press = [&](unsigned long window, const AccessibleNode& node) {
    return Capture("xdotool mousemove --window " + std::to_string(window) +
                   " " + std::to_string(node.x + node.width / 2) + " " +
                   std::to_string(node.y + node.height / 2) + " click 1");
  };
  auto menu_gone = [&](unsigned long menu) {
    return WaitUntil(
        [&] {
          for (unsigned long window : run_.VisibleWindows()) {
            if (window == menu)
              return false;
          }
          return true;
        },
        20000);
  };

  unsigned long menu = 0;
  ASSERT_TRUE(open_menu(&menu));
  tree = run_.ReadTree();
  ASSERT_TRUE(tree);
  // Its three entries, one under the other, fill the menu: none cut off
  // and no empty space below them.
  const std::optional<XRect> menu_geometry = WindowGeometry(menu);
  ASSERT_TRUE(menu_geometry);
  const long width = menu_geometry->width;
  const long height = menu_geometry->height;
  const AccessibleNode* fresh = entry(*tree, "New conversation");
  const AccessibleNode* show = entry(*tree, "Show Tavelin");
  const AccessibleNode* quit = entry(*tree, "Quit Tavelin");
  ASSERT_TRUE(fresh && show && quit) << Describe(*tree);
  EXPECT_LE(fresh->y + fresh->height, show->y);
  EXPECT_LE(show->y + show->height, quit->y);
  for (const AccessibleNode* node : {fresh, show, quit}) {
    EXPECT_GE(node->x, 0);
    EXPECT_LE(node->x + node->width, width);
    EXPECT_GE(node->height, 24);
    EXPECT_LE(node->y + node->height, height);
  }
  EXPECT_GE(quit->y + quit->height, height - 12) << height;
  EXPECT_LE(quit->height, 48);
  EXPECT_LE(height, fresh->height + show->height + quit->height + 24) << height;
  // The screen as the user sees it, the menu over the window, in the
  // theme the user has (the system's, light here).
  auto shoot_menu = [&](const std::string& name) {
    const std::string shot = run_.Screenshot(name);
    EXPECT_FALSE(shot.empty());
    if (!shot.empty()) {
      std::string said;
      EXPECT_TRUE(SaveWindowPng(0, shot, &said)) << said;
    }
  };
  shoot_menu("tray_menu");
  EXPECT_GT(MeanGrey(menu).value_or(-1), 0.6);

  // "Show" brings the main window forward and the menu goes.
  const size_t focused_before =
      CountLines(run_.LogLines("window event: focused, main, true"));
  ASSERT_TRUE(press(menu, *show));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountLines(run_.LogLines("window event: focused, main, true")) >
               focused_before;
      },
      20000))
      << TailOf(run_.Output());
  EXPECT_TRUE(menu_gone(menu));
  // The shell is done with a closed menu, and the user is back in the main
  // window, before the menu is asked for again.
  size_t menus_destroyed = 0;
  auto menu_destroyed = [&] {
    ++menus_destroyed;
    EXPECT_TRUE(WaitUntil(
        [&] {
          return CountLines(run_.LogLines("window destroyed: tray-menu")) >=
                 menus_destroyed;
        },
        20000));
  };
  menu_destroyed();

  // "New conversation" from the notices page: the main window comes
  // forward on the chat page, ready for a new question.
  ASSERT_TRUE(open_menu(&menu));
  tree = run_.ReadTree();
  ASSERT_TRUE(tree);
  ASSERT_NE(entry(*tree, "New conversation"), nullptr) << Describe(*tree);
  ASSERT_TRUE(press(menu, *entry(*tree, "New conversation")));
  EXPECT_TRUE(menu_gone(menu));
  tree = WaitFor(
      "the chat page on a new conversation", [&](const AccessibleNode& t) {
        const AccessibleNode* box = FindNode(t, "entry", "Your question");
        return FindNode(t, "document web", "Chat · Tavelin") &&
               ShowsPart(t, "What can I help with?") && box &&
               box->Has("enabled") && !ShowsPart(t, "DOMPurify 2.4.1");
      });
  ASSERT_TRUE(tree) << run_.LogLines("tray");
  EXPECT_FALSE(run_.Screenshot("tray_new_conversation").empty());
  menu_destroyed();
  // Again from the chat page itself: the page hears it and starts one
  // without being loaded again.
  const size_t heard_before =
      CountLines(run_.LogLines("new conversation from the tray"));
  ASSERT_TRUE(open_menu(&menu));
  tree = run_.ReadTree();
  ASSERT_TRUE(tree);
  ASSERT_NE(entry(*tree, "New conversation"), nullptr) << Describe(*tree);
  ASSERT_TRUE(press(menu, *entry(*tree, "New conversation")));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountLines(run_.LogLines("new conversation from the tray")) >
               heard_before;
      },
      20000))
      << run_.LogLines("tray") << run_.LogLines("chat");
  EXPECT_TRUE(menu_gone(menu));
  EXPECT_FALSE(run_.LogLines("new conversation on the open chat page").empty())
      << run_.LogLines("tray");
  menu_destroyed();

  // --- The chat page's view models hear that its window is hidden, and
  // that it is shown again (passive or active as the keyboard goes).
  {
    const size_t hidden_before = LibraryHeard(run_, 1);
    const size_t shown_before = LibraryHeard(run_, 2) + LibraryHeard(run_, 3);
    const std::string id = std::to_string(main_window);
    ASSERT_TRUE(Capture("xdotool windowunmap --sync " + id));
    EXPECT_TRUE(
        WaitUntil([&] { return LibraryHeard(run_, 1) > hidden_before; }, 20000))
        << run_.LogLines("LifecycleChanged") << run_.LogLines("lifecycle");
    ASSERT_TRUE(Capture("xdotool windowmap --sync " + id));
    EXPECT_TRUE(WaitUntil(
        [&] {
          return LibraryHeard(run_, 2) + LibraryHeard(run_, 3) > shown_before;
        },
        20000))
        << run_.LogLines("LifecycleChanged");
    ASSERT_TRUE(run_.Raise(main_window));
  }

  // --- Settings, from the chat page's sidebar: start at login writes the
  // session's start entry and takes it away again, the theme is the chat
  // page's own, and Escape leads back.
  ASSERT_TRUE(run_.Resize(1600, 1000));
  tree = WaitFor("the Settings link", [](const AccessibleNode& t) {
    const AccessibleNode* link = FindNode(t, "link", "Settings");
    return link && link->width > 0;
  });
  ASSERT_TRUE(tree);
  EXPECT_TRUE(AutostartEntries().empty());
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "link", "Settings")));
  tree = WaitFor("the settings page", [](const AccessibleNode& t) {
    const AccessibleNode* toggle = AutostartSwitch(t);
    return FindNode(t, "document web", "Settings · Tavelin") && toggle &&
           toggle->Has("enabled") && FindNode(t, "link", "← Back to chat");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(SwitchOn(*AutostartSwitch(*tree))) << Describe(*tree);
  // A file where the start entries' folder belongs: the entry cannot be
  // written, and the page says so and keeps the switch off.
  namespace fs = std::filesystem;
  const fs::path entries_dir =
      fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart";
  std::error_code ec;
  fs::remove(entries_dir, ec);  // an empty folder, when there is one
  ASSERT_FALSE(fs::exists(entries_dir));
  std::ofstream(entries_dir) << "not a folder\n";
  ASSERT_TRUE(run_.Click(*AutostartSwitch(*tree)));
  tree = WaitFor("start at login refused", [](const AccessibleNode& t) {
    const AccessibleNode* toggle = AutostartSwitch(t);
    return toggle && !SwitchOn(*toggle) && toggle->Has("enabled") &&
           ShowsPart(t, "Start at login could not be turned on.");
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(fs::remove(entries_dir));
  ASSERT_TRUE(run_.Click(*AutostartSwitch(*tree)));
  tree = WaitFor("start at login on", [](const AccessibleNode& t) {
    const AccessibleNode* toggle = AutostartSwitch(t);
    return toggle && SwitchOn(*toggle) &&
           ShowsPart(t, "Tavelin will start when you log in.");
  });
  ASSERT_TRUE(tree);
  const std::vector<std::string> entries = AutostartEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("--hidden"), std::string::npos) << entries[0];
  KeepShot(run_.Screenshot("settings_1600x1000_light"));

  ASSERT_TRUE(run_.Resize(800, 600));
  tree = WaitFor("the dark choice", [](const AccessibleNode& t) {
    const AccessibleNode* dark = FindNode(t, "toggle button", "Dark");
    return dark && dark->width > 0 && dark->x + dark->width <= 800;
  });
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "toggle button", "Dark")));
  tree = WaitFor("the dark theme", [](const AccessibleNode& t) {
    const AccessibleNode* dark = FindNode(t, "toggle button", "Dark");
    const AccessibleNode* system = FindNode(t, "toggle button", "System");
    return dark && dark->Has("pressed") && system && !system->Has("pressed");
  });
  ASSERT_TRUE(tree);
  KeepShot(run_.Screenshot("settings_800x600_dark"));

  // The smallest window the application allows: every control inside it.
  ASSERT_TRUE(run_.Resize(640, 480));
  tree = WaitFor("the page at 640x480", [](const AccessibleNode& t) {
    const AccessibleNode* toggle = AutostartSwitch(t);
    const AccessibleNode* light = FindNode(t, "toggle button", "Light");
    return toggle && light && toggle->x + toggle->width <= 640 &&
           light->x + light->width <= 640 && light->y + light->height <= 480;
  });
  ASSERT_TRUE(tree);
  KeepShot(run_.Screenshot("settings_640x480_dark"));

  ASSERT_TRUE(run_.Click(*AutostartSwitch(*tree)));
  tree = WaitFor("start at login off", [](const AccessibleNode& t) {
    const AccessibleNode* toggle = AutostartSwitch(t);
    return toggle && !SwitchOn(*toggle) &&
           ShowsPart(t, "Tavelin will not start when you log in.");
  });
  ASSERT_TRUE(tree);
  EXPECT_TRUE(AutostartEntries().empty());

  // Escape goes back; the chat page's own row shows the theme chosen here.
  ASSERT_TRUE(run_.Resize(1600, 1000));
  ASSERT_TRUE(run_.Key("Escape"));
  tree =
      WaitFor("the chat page after the settings", [](const AccessibleNode& t) {
        const AccessibleNode* dark = FindNode(t, "toggle button", "Dark");
        return FindNode(t, "document web", "Chat · Tavelin") && dark &&
               dark->Has("pressed") && FindNode(t, "link", "Settings");
      });
  ASSERT_TRUE(tree);
  KeepShot(run_.Screenshot("settings_back_1600x1000_dark"));
  // The tray's menu takes the dark theme chosen here; Escape puts it away.
  ASSERT_TRUE(open_menu(&menu));
  EXPECT_TRUE(
      WaitUntil([&] { return MeanGrey(menu).value_or(1) < 0.4; }, 20000))
      << MeanGrey(menu).value_or(-1) << run_.LogLines("tray-menu");
  shoot_menu("tray_menu_dark");
  ASSERT_TRUE(Capture("xdotool windowfocus --sync " + std::to_string(menu) +
                      " key Escape"));
  EXPECT_TRUE(menu_gone(menu));
  menu_destroyed();
  ASSERT_TRUE(run_.Click(*FindNode(*tree, "toggle button", "System")));
  tree = WaitFor("the system theme again", [](const AccessibleNode& t) {
    const AccessibleNode* system = FindNode(t, "toggle button", "System");
    return system && system->Has("pressed");
  });
  ASSERT_TRUE(tree);

  // By keyboard: Escape puts the menu away; the arrow down twice and Enter
  // choose "Quit", which ends the application.
  ASSERT_TRUE(open_menu(&menu));
  ASSERT_TRUE(Capture("xdotool windowfocus --sync " + std::to_string(menu) +
                      " key Escape"));
  EXPECT_TRUE(menu_gone(menu));
  menu_destroyed();
  ASSERT_TRUE(run_.Key("shift"));
  ASSERT_TRUE(open_menu(&menu));
  ASSERT_TRUE(Capture("xdotool windowfocus --sync " + std::to_string(menu) +
                      " key Down Down Return"));
  EXPECT_EQ(run_.WaitForShellExit(30s), 0) << TailOf(run_.Output());
}

}  // namespace
}  // namespace chat_window
