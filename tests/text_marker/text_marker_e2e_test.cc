// The text marker in the real shell: the launch page's switch clicked, a
// drag in another application (the text app) on the same X server, the
// tool bar shown beside the selection, "Copy" putting the selection on the
// clipboard, "Ask" opening the note with the selection, whose question
// goes to the chat and is answered there, and "Not in this app" keeping the
// tool bar away afterwards while the launch page lists the application.
// Screenshots of the whole screen go to
// <build>/artifacts/chat_window/text_marker_*.png.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "base/threading/looper_test_util.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/x_window_items.h"
#include "window_harness.h"
#include "window_x.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using webshell::testing::Spawn;

// The bound of a program's start (the window manager's, the text app's):
// loading the toolkit and its theme and fonts, under the sanitizer's
// allocator in the text app, is work for the machine's cores rather than a
// reaction to an input. On two cores shared with the shell that has just
// started, the text app took up to 12 s to map its window, against about
// one second alone; a start that hangs still ends the case.
constexpr std::chrono::milliseconds kProgramStart = 60s;
// The bound of the first tool bar: the first selection makes the tool
// bar's window and the note's and loads their pages, which is again a
// start's work for the cores (10 s on two busy ones) before the reaction.
constexpr std::chrono::milliseconds kFirstToolBar = kProgramStart;

std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a tool to its end; its exit status, its output in *out.
int Tool(const std::vector<std::string>& args,
         const std::string& root,
         std::string* out = nullptr) {
  const std::string log = root + "/tool.out";
  const pid_t pid = Spawn(args, log);
  if (pid <= 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  if (out)
    *out = ReadAll(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  unsigned long window = 0;
  bool operator==(const Geometry& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height &&
           window == o.window;
  }
};

std::optional<Geometry> GeometryOf(unsigned long window,
                                   const std::string& root) {
  std::string text;
  if (Tool({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)},
           root, &text) != 0)
    return std::nullopt;
  Geometry g;
  g.window = window;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X")
      g.x = value;
    else if (key == "Y")
      g.y = value;
    else if (key == "WIDTH")
      g.width = value;
    else if (key == "HEIGHT")
      g.height = value;
  }
  return g;
}

class TextMarkerEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (display_)
      XCloseDisplay(display_);
    for (pid_t pid : {text_app_, window_manager_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  void Shot(const std::string& name) {
    const std::string dir =
        std::string(TAVELIN_BINARY_DIR) + "/artifacts/chat_window";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::string error;
    if (!chat_window::SaveWindowPng(0, dir + "/text_marker_" + name + ".png",
                                    &error))
      fprintf(stderr, "no screenshot %s: %s\n", name.c_str(), error.c_str());
  }

  // The text marker's lines of the shell's log.
  std::string MarkerLog() {
    std::string lines;
    std::istringstream in(run_.LogLines(""));
    for (std::string line; std::getline(in, line);) {
      bool wanted = false;
      for (const char* word :
           {"picker", "select", "sysmenu", "pre-create", "hook", "Keyboard",
            "text_marker", "mod.cc", "automation_suite", "ui_automation"})
        wanted = wanted || line.find(word) != std::string::npos;
      if (wanted)
        lines += line.substr(0, 300) + "\n";
    }
    return lines;
  }
  // How many releases the marker refused as in a switched-off application
  // so far (it decides on each release, and says so in its log).
  size_t Refusals() {
    const std::string lines = run_.LogLines("blocked selection");
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }

  // A property of 32-bit items (windows, atoms) of `window`, as the window
  // manager keeps them.
  std::vector<unsigned long> Items(Window window, const char* property) {
    if (!Connection())
      return {};
    return webshell::testing::XWindowItems(display_, window, property);
  }
  Window Root() { return Connection() ? DefaultRootWindow(display_) : 0; }
  // The window manager runs and has said which window is in front.
  bool ManagerActive() {
    if (!Connection())
      return false;
    const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    for (unsigned long atom : Items(Root(), "_NET_SUPPORTED")) {
      if (atom == active)
        return !Items(Root(), "_NET_SUPPORTING_WM_CHECK").empty();
    }
    return false;
  }
  // The window in front, as the window manager says.
  unsigned long ActiveWindow() {
    const std::vector<unsigned long> active =
        Items(Root(), "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : active.front();
  }
  bool Manages(unsigned long window) {
    const std::vector<unsigned long> managed =
        Items(Root(), "_NET_CLIENT_LIST");
    return std::find(managed.begin(), managed.end(), window) != managed.end();
  }

  // The tool bar: a mapped window of the shell 40 pixels high.
  std::optional<Geometry> ToolBar() {
    for (unsigned long window : run_.VisibleWindows()) {
      std::optional<Geometry> g = GeometryOf(window, run_.root());
      if (g && g->height == 40)
        return g;
    }
    return std::nullopt;
  }
  std::optional<Geometry> WaitForToolBar(std::chrono::milliseconds limit) {
    std::optional<Geometry> bar;
    WaitUntil([&] { return (bar = ToolBar()).has_value(); }, limit.count());
    return bar;
  }

  // The note beside the tool bar: a mapped window of the shell of the
  // note's width, as tall as its content needs from 220 to 560 px.
  std::optional<Geometry> Note() {
    for (unsigned long window : run_.VisibleWindows()) {
      std::optional<Geometry> g = GeometryOf(window, run_.root());
      if (g && g->width == 360 && g->height >= 220 && g->height <= 560)
        return g;
    }
    return std::nullopt;
  }

  // The test's own connection to the X server.
  bool Connection() {
    if (!display_)
      display_ = XOpenDisplay(nullptr);
    return display_ != nullptr;
  }

  // Moves the pointer through XTEST, as a pointer device does (xdotool
  // warps it, which an application's drag does not follow).
  void MoveTo(int x, int y) {
    ASSERT_TRUE(Connection());
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  // How many presses the marker has taken so far (it logs "prepare" as
  // it begins each round).
  size_t PressesTaken() {
    std::istringstream in(run_.LogLines("[picker_data:"));
    size_t taken = 0;
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kPrepare = "] prepare";
      taken += line.size() >= kPrepare.size() &&
               line.compare(line.size() - kPrepare.size(), kPrepare.size(),
                            kPrepare) == 0;
    }
    return taken;
  }
  // A left-button drag from (x1, y) to (x2, y), held 300 ms. The marker
  // reads where the pointer is when it comes to a press, not where the
  // press was: the drag moves on only once the marker has taken the press
  // (a busy machine can hold the marker's thread back past the whole drag,
  // which then looks like a click where the drag ended).
  void Drag(int x1, int x2, int y) {
    MoveTo(x1, y);
    std::this_thread::sleep_for(100ms);
    const size_t taken = PressesTaken();
    ASSERT_EQ(Tool({"xdotool", "mousedown", "1"}, run_.root()), 0);
    // Two busy cores can keep the marker's thread from its next round for
    // seconds: the bound only ends a press that was never taken.
    ASSERT_TRUE(WaitUntil([&] { return PressesTaken() > taken; }, 30000))
        << "the marker did not take the press\n"
        << Tail(MarkerLog(), 6000);
    for (int step = 1; step <= 6; ++step) {
      std::this_thread::sleep_for(50ms);
      MoveTo(x1 + (x2 - x1) * step / 6, y);
    }
    ASSERT_EQ(Tool({"xdotool", "mouseup", "1"}, run_.root()), 0);
  }
  void ClickAt(int x, int y) {
    MoveTo(x, y);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(Tool({"xdotool", "click", "1"}, run_.root()), 0);
  }
  // The root's child that holds `window`: the window manager's frame
  // around it, or the window itself; 0 if it is gone (the X error that
  // says so ends the look-up instead of the test program).
  Window TopLevelOf(Window window) {
    XSync(display_, False);
    const XErrorHandler before =
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window found = 0;
    for (;;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, window, &root, &parent, &children, &count))
        break;
      if (children)
        XFree(children);
      if (parent == root || parent == 0) {
        found = window;
        break;
      }
      window = parent;
    }
    XSync(display_, False);
    XSetErrorHandler(before);
    return found;
  }
  // Whether `window` is the one the pointer is over, as the X server
  // stacks the windows.
  bool UnderPointer(Window window) {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, Root(), &root, &child, &root_x, &root_y, &x,
                       &y, &mask))
      return false;
    return child != 0 && child == TopLevelOf(window);
  }
  // A click at `node`'s middle in the shell's window `in` (read by
  // `where`, which may be gone or elsewhere by now), once that window is
  // the one under the pointer there. A window just shown or fitted to its
  // content is placed and stacked by the window manager in its own time: a
  // click before then lands on whatever was there (the shell's main
  // window, which takes the focus and so sends an unpinned note away).
  void ClickIn(const std::function<std::optional<Geometry>()>& where,
               const std::function<std::optional<AccessibleNode>()>& node) {
    std::optional<Geometry> in;
    std::optional<AccessibleNode> target;
    bool under = false;
    const bool ready = WaitUntil(
        [&] {
          in = where();
          target = in ? node() : std::nullopt;
          if (!in || !target || !Connection())
            return false;
          XTestFakeMotionEvent(
              display_, -1, in->x + target->x + target->width / 2,
              in->y + target->y + target->height / 2, CurrentTime);
          XSync(display_, False);
          under = UnderPointer(in->window);
          // Still where it was read: a window moving as it grows is
          // clicked where it ended up.
          return under && where() == in;
        },
        10000);
    ASSERT_TRUE(ready) << "the window " << (in ? in->window : 0) << " at "
                       << (in ? in->x : 0) << "," << (in ? in->y : 0) << " "
                       << (in ? in->width : 0) << "x" << (in ? in->height : 0)
                       << ", the target " << (target ? target->name : "none")
                       << (under ? ", under the pointer" : ", covered");
    ASSERT_EQ(Tool({"xdotool", "click", "1"}, run_.root()), 0);
  }

  // The shell started, its launch page's switch clicked on, openbox as the
  // window manager, and the text app (with `extra` arguments) below the
  // shell's window; the user's earlier copy on the clipboard.
  void SwitchOnAndStartTheTextApp(const std::vector<std::string>& extra,
                                  bool sign_in = false) {
    std::string error;
    ASSERT_TRUE(run_.Start({}, &error)) << error;
    std::optional<AccessibleNode> tree;
    if (sign_in) {
      // The chat page offers the stand-in's sign-in with the focus on it;
      // a question from the note goes out as the signed-in user.
      tree = run_.WaitForTree(
          [](const AccessibleNode& t) {
            const AccessibleNode* b = FindNode(t, "push button", "Sign in");
            return HasState(b, "focused");
          },
          90s);
      ASSERT_TRUE(tree && FindNode(*tree, "push button", "Sign in"))
          << Tail(run_.Output());
      ASSERT_TRUE(run_.Key("Return"));
      tree = run_.WaitForTree(
          [](const AccessibleNode& t) {
            return FindNode(t, "push button", "Sign in") == nullptr &&
                   About(t) != nullptr;
          },
          30s);
      ASSERT_TRUE(tree && !FindNode(*tree, "push button", "Sign in"))
          << (tree ? Describe(*tree) : "") << Tail(run_.Output());
    }
    tree = run_.WaitForTree(
        [&](const AccessibleNode& t) { return About(t) != nullptr; }, 90s);
    ASSERT_TRUE(tree && About(*tree)) << Tail(run_.Output());
    ASSERT_TRUE(run_.Click(*About(*tree)));
    if (sign_in) {
      // The account's banners come once the page has asked for them, and
      // are listed above the switch, moving it down: its place is read
      // once they are in.
      const auto banner_in = [](const AccessibleNode& t) {
        return FindNode(t, "push button", "Dismiss Projects are here") !=
               nullptr;
      };
      tree = run_.WaitForTree(banner_in, 30s);
      ASSERT_TRUE(tree && banner_in(*tree))
          << (tree ? Describe(*tree) : "") << Tail(run_.Output());
    }
    // Live once the page has the switch's state, and settled once it stays
    // where it is between two reads: on a loaded machine the sections
    // above it are still filled in, and a click on where it just was would
    // land beside it. Clicked once only: a second click would switch it off
    // again. Its place (x, y, width, height) at the read before, if any:
    std::optional<std::array<int, 4>> last_place;
    tree = run_.WaitForTree(
        [&](const AccessibleNode& t) {
          const AccessibleNode* now = Toggle(t);
          std::optional<std::array<int, 4>> place;
          if (HasState(now, "enabled") && now->width > 0)
            place = std::array<int, 4>{now->x, now->y, now->width, now->height};
          const bool settled = place && place == last_place;
          last_place = place;
          return settled;
        },
        60s);
    ASSERT_TRUE(tree && HasState(Toggle(*tree), "enabled"))
        << (tree ? Describe(*tree) : "") << Tail(run_.Output());
    ASSERT_FALSE(HasState(Toggle(*tree), "checked"));
    ASSERT_TRUE(run_.Click(*Toggle(*tree)));
    tree = run_.WaitForTree(
        [&](const AccessibleNode& t) { return HasState(Toggle(t), "checked"); },
        20s);
    ASSERT_TRUE(tree && HasState(Toggle(*tree), "checked"))
        << (tree ? Describe(*tree) : "") << Tail(run_.Output());

    // A window manager says which window is in front, as on a desktop.
    window_manager_ =
        Spawn({"openbox", "--sm-disable"}, run_.root() + "/openbox.log");
    ASSERT_GT(window_manager_, 0);
    // It has taken the screen once it names the window in front; the
    // shell's window is under it once it lists it.
    const unsigned long shell_window = run_.MainWindow();
    ASSERT_NE(shell_window, 0u);
    ASSERT_TRUE(
        WaitUntil([&] { return ManagerActive() && Manages(shell_window); },
                  kProgramStart))
        << ReadAll(run_.root() + "/openbox.log");

    // The other application, below the shell's window.
    app_log_ = run_.root() + "/text_app.log";
    std::vector<std::string> args = {
        TEXT_APP_FILE,
        "--title",
        "Notes",
        "--text",
        "Selected words for the marker and more text after",
        "--at",
        "40,560",
        "--size",
        "700x160"};
    args.insert(args.end(), extra.begin(), extra.end());
    text_app_ = Spawn(args, app_log_);
    ASSERT_GT(text_app_, 0);
    // It says its window once the window is mapped; the window manager
    // then puts it in front, where the drags go.
    unsigned long app_window = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string text = ReadAll(app_log_);
          const size_t at = text.find("window ");
          if (at == std::string::npos ||
              text.find('\n', at) == std::string::npos)
            return false;
          app_window = std::stoul(text.substr(at + 7));
          return true;
        },
        kProgramStart))
        << ReadAll(app_log_);
    app_window_ = app_window;
    ASSERT_TRUE(WaitUntil([&] { return ActiveWindow() == app_window; }, 10000))
        << "the text app never came to the front";

    // What the user had copied before: the capture's copy road must put it
    // back (xclip keeps the clipboard until another owner takes it).
    std::ofstream(run_.root() + "/earlier.txt") << "copied earlier";
    ASSERT_EQ(Tool({"xclip", "-selection", "clipboard", "-i",
                    run_.root() + "/earlier.txt"},
                   run_.root()),
              0);
    // xclip takes the selection in the child it leaves behind, which may
    // not have done so yet when the command returns.
    ASSERT_TRUE(WaitUntil(
        [&] { return run_.Clipboard().value_or("") == "copied earlier"; },
        10000))
        << "the clipboard holds \"" << run_.Clipboard().value_or("") << "\"";
  }
  static const AccessibleNode* About(const AccessibleNode& t) {
    return FindNode(t, "link", "About");
  }
  static const AccessibleNode* Toggle(const AccessibleNode& t) {
    return FindNode(t, "check box", "Offer the assistant");
  }

  WindowRun run_;
  Display* display_ = nullptr;
  std::string app_log_;
  unsigned long app_window_ = 0;
  pid_t text_app_ = -1;
  pid_t window_manager_ = -1;
};

TEST_F(TextMarkerEndToEnd, ASelectionElsewhereShowsTheToolBarAndCopies) {
  ASSERT_NO_FATAL_FAILURE(SwitchOnAndStartTheTextApp({}, /*sign_in=*/true));
  const std::string& app_log = app_log_;
  auto about = About;
  auto toggle = Toggle;
  std::string error;
  std::optional<AccessibleNode> tree;

  // Inside the text, below the window manager's title bar.
  const int y = 588;
  Drag(50, 260, y);
  std::optional<Geometry> bar = WaitForToolBar(kFirstToolBar);
  Shot("01_tool_bar");
  if (!bar)
    run_.StopShell();  // its log is complete once it ends
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 12000) << ReadAll(app_log);
  // Beside the selection: centred on the release point's x, above or
  // below it within the screen.
  EXPECT_NEAR(bar->x + bar->width / 2, 260, 2);
  EXPECT_LT(std::abs(bar->y - y), 120);
  // The text was read by a copy of its own; the user's clipboard is back.
  EXPECT_EQ(run_.Clipboard().value_or(""), "copied earlier");

  // "Copy": the tool bar's page lays its buttons out from the left: the
  // text, then "Copy". Its place is read from the accessible tree.
  tree = run_.WaitForTree(
      [](const AccessibleNode& t) {
        return FindNode(t, "push button", "Copy") != nullptr;
      },
      10s);
  ASSERT_TRUE(tree) << Tail(run_.Output());
  const AccessibleNode* copy = FindNode(*tree, "push button", "Copy");
  ASSERT_NE(copy, nullptr) << Describe(*tree);
  ClickAt(bar->x + copy->x + copy->width / 2,
          bar->y + copy->y + copy->height / 2);
  // The clipboard still holds the earlier copy until the click lands, so
  // only a changed one ends the wait.
  std::optional<std::string> clip;
  WaitUntil(
      [&] {
        clip = run_.Clipboard();
        return clip && !clip->empty() && *clip != "copied earlier";
      },
      10000);
  Shot("02_copied");
  ASSERT_TRUE(clip);
  EXPECT_NE(clip->find("words for the marker"), std::string::npos) << *clip;

  // The tool bar had the focus; a click gives it back to the text, as a
  // person does, and hides the tool bar.
  const auto back_to_the_text = [&] {
    ClickAt(400, y + 40);
    return WaitUntil(
        [&] { return !ToolBar() && ActiveWindow() == app_window_; }, 10000);
  };
  EXPECT_TRUE(back_to_the_text())
      << "the tool bar " << (ToolBar() ? "stayed" : "went")
      << ", the window in front: " << ActiveWindow();

  // A shown control by its name, whatever role the toolkit gives it.
  auto button = [this](const char* name) {
    auto match = [name](const AccessibleNode& m) {
      return m.name == name && m.width > 0;
    };
    std::optional<AccessibleNode> t = run_.WaitForTree(
        [&](const AccessibleNode& n) { return FindNode(n, match) != nullptr; },
        10s);
    const AccessibleNode* found = t ? FindNode(*t, match) : nullptr;
    return found ? std::optional<AccessibleNode>(*found) : std::nullopt;
  };

  // "Ask": the note beside the tool bar quotes the selection; a question
  // typed there goes to the chat with the selection, and the answer streams
  // into the note (the stand-in answers a question it has no recording for
  // with its note, which restates what it was asked: the selection too).
  Drag(50, 260, y);
  bar = WaitForToolBar(10s);
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 6000);
  {
    // The tool bar's own "Ask" (the note has a button of that name too).
    const auto bar_ask = [](const AccessibleNode& t) -> const AccessibleNode* {
      const AccessibleNode* tools = FindNode(t, "tool bar", "Selected text");
      const AccessibleNode* ask =
          tools ? FindNode(*tools, "push button", "Ask") : nullptr;
      return ask && ask->width > 0 ? ask : nullptr;
    };
    tree = run_.WaitForTree(
        [&](const AccessibleNode& t) { return bar_ask(t) != nullptr; }, 10s);
    ASSERT_TRUE(tree && bar_ask(*tree))
        << (tree ? Describe(*tree, 20000) : "no tree");
    const AccessibleNode ask = *bar_ask(*tree);
    ClickAt(bar->x + ask.x + ask.width / 2, bar->y + ask.y + ask.height / 2);
  }
  ASSERT_TRUE(WaitUntil([&] { return Note().has_value(); }, 10000))
      << Tail(MarkerLog(), 6000);
  // The note shows the selection, with the question box ready.
  const auto question_box = [](const AccessibleNode& t) {
    return FindNode(t, "entry", "Question");
  };
  const auto quotes_the_selection = [&](const AccessibleNode& t) {
    const AccessibleNode* quote = FindNode(t, "block quote", "");
    return quote && question_box(t) &&
           TextOf(*quote).find("words for the marker") != std::string::npos;
  };
  tree = run_.WaitForTree(quotes_the_selection, 10s);
  Shot("06_note_with_the_selection");
  ASSERT_TRUE(tree && quotes_the_selection(*tree))
      << (tree ? Describe(*tree, 20000) : "no tree");
  // The tool bar made way for the note.
  EXPECT_TRUE(WaitUntil([&] { return !ToolBar(); }, 5000));
  // Into the question box where the note is now: it fits its height to
  // the quote, and above the tool bar it keeps its bottom edge, so it may
  // have moved since it first showed.
  ASSERT_NO_FATAL_FAILURE(ClickIn([&] { return Note(); },
                                  [&]() -> std::optional<AccessibleNode> {
                                    std::optional<AccessibleNode> t =
                                        run_.ReadTree();
                                    const AccessibleNode* box =
                                        t ? question_box(*t) : nullptr;
                                    if (!box)
                                      return std::nullopt;
                                    return *box;
                                  }));
  // A level drag puts the note above the tool bar, its bottom edge on the
  // bar's, from where it grows upward.
  const auto bottom_on_the_bar = [&](const std::optional<Geometry>& n) {
    return n && std::abs(n->y + n->height - (bar->y + bar->height)) <= 2;
  };
  std::optional<Geometry> placed = Note();
  EXPECT_TRUE(bottom_on_the_bar(placed))
      << "the note at " << (placed ? placed->y : 0) << " is "
      << (placed ? placed->height : 0) << " px tall, the tool bar at " << bar->y
      << " " << bar->height;
  ASSERT_EQ(
      Tool({"xdotool", "type", "--delay", "15", "What does this passage mean?"},
           run_.root()),
      0);
  ASSERT_EQ(Tool({"xdotool", "key", "Return"}, run_.root()), 0);
  // The answer's first words, under the note's question; the stand-in's
  // restatement holds the selection, so it went out with the question.
  const auto answered = [](const AccessibleNode& t) {
    const AccessibleNode* answer = FindNode(t, [](const AccessibleNode& m) {
      return m.name == "Answer" && m.role != "heading";
    });
    if (!answer)
      return false;
    const std::string text = TextOf(*answer);
    return text.find("This is the local stand-in") != std::string::npos &&
           text.find("words for the marker") != std::string::npos &&
           text.find("What does this passage mean") != std::string::npos;
  };
  tree = run_.WaitForTree(answered, 30s);
  EXPECT_TRUE(tree && answered(*tree))
      << (tree ? Describe(*tree, 20000) : "no tree") << Tail(run_.Output());
  // The note grows with its answer instead of clipping it in the size it
  // was made with: the stand-in's long note takes it to its largest, and
  // upward, its bottom edge staying on the bar's (each step moves it, then
  // sizes it: the wait is for where it ends).
  std::optional<Geometry> grown;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return (grown = Note()) && grown->height > 400 &&
               bottom_on_the_bar(grown);
      },
      20000))
      << "the note stayed " << (grown ? grown->height : 0) << " px tall at "
      << (grown ? grown->y : 0) << ", the tool bar at " << bar->y << " "
      << bar->height;
  Shot("07_note_answered");

  // "Not in this app", always: the next drag there shows nothing, and the
  // launch page lists the application. Back in the text first; the note,
  // not pinned, goes once the user looks elsewhere.
  EXPECT_TRUE(back_to_the_text())
      << "the tool bar " << (ToolBar() ? "stayed" : "went")
      << ", the window in front: " << ActiveWindow();
  EXPECT_TRUE(WaitUntil([&] { return !Note(); }, 10000));
  Drag(50, 300, y);
  bar = WaitForToolBar(10s);
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 6000);
  std::optional<AccessibleNode> off = button("Not in this app");
  ASSERT_TRUE(off) << Describe(*run_.ReadTree(), 20000);
  ClickAt(bar->x + off->x + off->width / 2, bar->y + off->y + off->height / 2);
  std::optional<AccessibleNode> always = button("Always");
  Shot("03_not_in_this_app");
  ASSERT_TRUE(always) << Describe(*run_.ReadTree());
  ClickAt(bar->x + always->x + always->width / 2,
          bar->y + always->y + always->height / 2);
  EXPECT_TRUE(WaitUntil([&] { return !ToolBar(); }, 3000))
      << Tail(MarkerLog(), 12000);
  // The text app in front again before the drag: the marker asks which
  // application a selection is in when the button is released, and a drag
  // that starts while the menu's window still has the focus is in ours.
  EXPECT_TRUE(back_to_the_text())
      << "the tool bar " << (ToolBar() ? "stayed" : "went")
      << ", the window in front: " << ActiveWindow();
  // The marker decides on the release: once it has refused it, no tool bar
  // comes for this drag.
  const size_t refused = Refusals();
  Drag(50, 200, y);
  EXPECT_TRUE(WaitUntil([&] { return Refusals() > refused; }, 10000))
      << Tail(MarkerLog(), 6000);
  EXPECT_FALSE(ToolBar());
  Shot("04_switched_off");
  // The page names the application on its "Not offered in:" line.
  const auto lists_the_app = [](const AccessibleNode& n) {
    return FindNode(n, [](const AccessibleNode& m) {
             const std::string text = TextOf(m);
             return text.rfind("Not offered in:", 0) == 0 &&
                    text.find("text_app") != std::string::npos;
           }) != nullptr;
  };
  std::optional<AccessibleNode> listed = run_.WaitForTree(lists_the_app, 15s);
  EXPECT_TRUE(listed && lists_the_app(*listed))
      << (listed ? Describe(*listed) : "no tree") << Tail(MarkerLog(), 6000);

  // After a restart the switch is still on and the application still
  // switched off.
  run_.StopShell();
  ASSERT_TRUE(run_.StartShell(&error)) << error;
  tree = run_.WaitForTree(
      [&](const AccessibleNode& t) { return about(t) != nullptr; }, 90s);
  ASSERT_TRUE(tree && about(*tree)) << Tail(run_.Output());
  ASSERT_TRUE(run_.Click(*about(*tree)));
  const auto still_off = [&](const AccessibleNode& n) {
    return HasState(toggle(n), "checked") && lists_the_app(n);
  };
  listed = run_.WaitForTree(still_off, 60s);
  EXPECT_TRUE(listed && still_off(*listed))
      << (listed ? Describe(*listed) : "no tree");
  Shot("05_restarted");
}

// An application without accessibility: the selection can only be read by
// the copy stroke, and the user's earlier copy is back afterwards.
TEST_F(TextMarkerEndToEnd, WithoutAccessibilityTheCopyRoadReadsAndRestores) {
  ASSERT_NO_FATAL_FAILURE(SwitchOnAndStartTheTextApp({"--no-accessibility"}));
  const int y = 588;
  Drag(50, 260, y);
  std::optional<Geometry> bar = WaitForToolBar(kFirstToolBar);
  Shot("11_copy_road_tool_bar");
  if (!bar)
    run_.StopShell();
  ASSERT_TRUE(bar) << Tail(MarkerLog(), 12000) << ReadAll(app_log_);
  EXPECT_NEAR(bar->x + bar->width / 2, 260, 2);
  EXPECT_EQ(run_.Clipboard().value_or(""), "copied earlier");

  // The tool bar's page shows the text it was handed.
  std::optional<AccessibleNode> tree = run_.WaitForTree(
      [](const AccessibleNode& t) {
        return FindNode(t, "push button", "Copy") != nullptr;
      },
      10s);
  ASSERT_TRUE(tree) << Tail(run_.Output());
  EXPECT_NE(Describe(*tree, 40000).find("words for the marker"),
            std::string::npos);
  const AccessibleNode* copy = FindNode(*tree, "push button", "Copy");
  ASSERT_NE(copy, nullptr) << Describe(*tree);
  ClickAt(bar->x + copy->x + copy->width / 2,
          bar->y + copy->y + copy->height / 2);
  std::optional<std::string> clip;
  WaitUntil(
      [&] {
        clip = run_.Clipboard();
        return clip && clip->find("words for the marker") != std::string::npos;
      },
      10000);
  Shot("12_copy_road_copied");
  ASSERT_TRUE(clip);
  EXPECT_NE(clip->find("words for the marker"), std::string::npos) << *clip;

  run_.StopShell();
  const std::string log = MarkerLog();
  EXPECT_NE(log.find("get_text_by_clipboard:"), std::string::npos)
      << Tail(log, 6000);
  EXPECT_EQ(log.find("get_text_by_automation:"), std::string::npos);
}

}  // namespace
}  // namespace chat_window
