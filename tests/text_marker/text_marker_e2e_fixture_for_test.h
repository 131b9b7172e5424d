// Tests only: the text marker's end-to-end fixture: the real shell, its
// launch page's switch clicked on, openbox as the window manager and the
// text app (tests/peers/text_app) as the other application on the same X
// server, with the look-ups of the tool bar and the note, and the drags
// and clicks a person makes. Screenshots of the whole screen go to
// <build>/artifacts/chat_window/text_marker_*.png.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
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
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "base/threading/looper_test_util.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/x_window_items.h"
#include "window_harness.h"
#include "window_x.h"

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

inline std::string Tail(const std::string& text, size_t size = 4000) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a tool to its end; its exit status, its output in *out.
inline int Tool(const std::vector<std::string>& args,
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

inline std::optional<Geometry> GeometryOf(unsigned long window,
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
  // note's width, as tall as its content needs (its heading, quote and
  // question at the least) up to 560 px.
  std::optional<Geometry> Note() {
    for (unsigned long window : run_.VisibleWindows()) {
      std::optional<Geometry> g = GeometryOf(window, run_.root());
      if (g && g->width == 360 && g->height >= 80 && g->height <= 560)
        return g;
    }
    return std::nullopt;
  }

  // The screen's pixel at (x, y) as 0xRRGGBB; none off the screen.
  std::optional<uint32_t> PixelAt(int x, int y) {
    if (!Connection())
      return std::nullopt;
    XImage* image = XGetImage(display_, Root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
      return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    const auto channel = [pixel](unsigned long mask) -> uint32_t {
      if (!mask)
        return 0;
      int shift = 0;
      while (!((mask >> shift) & 1))
        ++shift;
      const unsigned long value = (pixel & mask) >> shift;
      const unsigned long top = mask >> shift;
      return static_cast<uint32_t>(value * 255 / top);
    };
    const uint32_t rgb = channel(image->red_mask) << 16 |
                         channel(image->green_mask) << 8 |
                         channel(image->blue_mask);
    XDestroyImage(image);
    return rgb;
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
    ASSERT_TRUE(run_.Start(options_, &error)) << error;
    // On a small screen the main window fills it, as a person makes it.
    // (Once the shell has mapped it.)
    if (main_size_) {
      ASSERT_TRUE(WaitUntil(
          [&] { return run_.Resize(main_size_->first, main_size_->second); },
          kProgramStart));
    }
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
      // The theme as the user picks it beside the chat: every window of
      // the application follows it, the note's too.
      if (!theme_.empty()) {
        const auto chosen = [this](const AccessibleNode& t) {
          return HasState(FindNode(t, "toggle button", theme_), "pressed");
        };
        tree = run_.WaitForTree(
            [&](const AccessibleNode& t) {
              const AccessibleNode* b = FindNode(t, "toggle button", theme_);
              return b && b->width > 0;
            },
            30s);
        ASSERT_TRUE(tree && FindNode(*tree, "toggle button", theme_))
            << (tree ? Describe(*tree) : "");
        if (!chosen(*tree))
          ASSERT_TRUE(run_.Click(*FindNode(*tree, "toggle button", theme_)));
        tree = run_.WaitForTree(chosen, 20s);
        ASSERT_TRUE(tree && chosen(*tree)) << (tree ? Describe(*tree) : "");
      }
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
    // A window shorter than the launch page shows its end, where the
    // switch is.
    if (main_size_) {
      ASSERT_TRUE(run_.WaitForTree(
          [](const AccessibleNode& t) { return Toggle(t) != nullptr; }, 30s));
      ASSERT_TRUE(run_.Key("End"));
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
        "40," + std::to_string(app_y_),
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

  // What the run is started with, the main window's size (none: as made),
  // the theme picked ("Light", "Dark"; empty: none) and where the text
  // app's window starts from the screen's top.
  WindowRun::Options options_;
  std::optional<std::pair<int, int>> main_size_;
  std::string theme_;
  int app_y_ = 560;

  WindowRun run_;
  Display* display_ = nullptr;
  std::string app_log_;
  unsigned long app_window_ = 0;
  pid_t text_app_ = -1;
  pid_t window_manager_ = -1;
};

}  // namespace
}  // namespace chat_window
