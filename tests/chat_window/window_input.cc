// The window harness's keys, clicks and looks at the screen
// (window_harness.h): xdotool and xclip on the run's X server, aimed at
// the shell's main window; its windows, places and pictures read in this
// process (window_x.h).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/threading/looper_test_util.h"
#include "window_harness.h"
#include "window_harness_commands.h"
#include "window_x.h"

namespace chat_window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using harness::Run;

}  // namespace

std::vector<unsigned long> WindowRun::VisibleWindows() {
  if (shell_pid_ <= 0)
    return {};
  return ShownWindowsOf(shell_pid_);
}

unsigned long WindowRun::MainWindow() {
  const std::vector<unsigned long> windows = VisibleWindows();
  // A tooltip (the tool bar's buttons have titles) is a visible top-level
  // of the process too, and may be listed first: keys typed into it and
  // clicks placed by it are lost. The main window, once found, is kept;
  // it is the largest of them.
  if (std::find(windows.begin(), windows.end(), main_window_) != windows.end())
    return main_window_;
  unsigned long largest = 0;
  long largest_area = -1;
  for (unsigned long window : windows) {
    std::optional<XRect> geometry;
    if (windows.size() > 1 && !(geometry = WindowGeometry(window)))
      continue;
    const long width = geometry ? geometry->width : -1;
    const long height = geometry ? geometry->height : -1;
    if (width * height > largest_area) {
      largest = window;
      largest_area = width * height;
    }
  }
  main_window_ = largest;
  return largest;
}

bool WindowRun::Key(const std::string& keys) {
  const unsigned long window = MainWindow();
  return window &&
         Run({"xdotool", "windowfocus", "--sync", std::to_string(window), "key",
              "--clearmodifiers", keys},
             nullptr) == 0;
}

bool WindowRun::Type(const std::string& text, int delay_ms) {
  const unsigned long window = MainWindow();
  return window &&
         Run({"xdotool", "windowfocus", "--sync", std::to_string(window),
              "type", "--delay", std::to_string(delay_ms), text},
             nullptr) == 0;
}

bool WindowRun::Click(const AccessibleNode& node) {
  if (node.width <= 0 || node.height <= 0)
    return false;
  // A node below or above the window's view (a long page) is where a person
  // scrolls to first: the wheel turns over the window until a node of the
  // same role and name is inside it, read anew after each turn.
  AccessibleNode target = node;
  const unsigned long window = MainWindow();
  const std::optional<XRect> geometry =
      window ? WindowGeometry(window) : std::nullopt;
  if (geometry) {
    const long width = geometry->width;
    const long height = geometry->height;
    const auto same = [&](const AccessibleNode& n) {
      return n.role == node.role && n.name == node.name && n.text == node.text;
    };
    for (int turn = 0; turn < 20 && width > 0 && height > 0; ++turn) {
      const int middle = target.y + target.height / 2;
      if (middle >= 0 && middle < height)
        break;
      if (!Wheel(static_cast<int>(width / 2), static_cast<int>(height / 2),
                 middle < 0 ? 3 : -3)) {
        break;
      }
      // The turn has landed once the node has moved; a page that moves no
      // further leaves the node where it is.
      const int before = target.y;
      std::optional<AccessibleNode> tree = WaitForTree(
          [&](const AccessibleNode& t) {
            const AccessibleNode* again = FindNode(t, same);
            return !again || again->y != before;
          },
          2s);
      const AccessibleNode* again = tree ? FindNode(*tree, same) : nullptr;
      if (!again || again->y == before)
        break;
      target = *again;
    }
  }
  return Click(target.x + target.width / 2, target.y + target.height / 2);
}

bool WindowRun::MoveTo(unsigned long window, int x, int y) {
  if (Run({"xdotool", "mousemove", "--window", std::to_string(window),
           std::to_string(x), std::to_string(y)},
          nullptr) != 0) {
    return false;
  }
  // A tooltip shown by what the pointer passed (a tool-bar button's title
  // over the question box just below it) takes a button press at once,
  // before the window has seen the pointer move away and hidden it. A
  // person's hand takes longer; the press waits (bounded) until no other
  // window of the process is under the pointer.
  WaitUntil(
      [&] {
        const std::optional<XRect> where = PointerPlace();
        if (!where)
          return true;
        for (unsigned long other : VisibleWindows()) {
          const std::optional<XRect> geometry =
              other == window ? std::nullopt : WindowGeometry(other);
          if (geometry && where->x >= geometry->x &&
              where->x < geometry->x + geometry->width &&
              where->y >= geometry->y &&
              where->y < geometry->y + geometry->height)
            return false;
        }
        return true;
      },
      3000);
  return true;  // pressed anyway: the test then shows what was missed
}

bool WindowRun::Click(int x, int y) {
  const unsigned long window = MainWindow();
  return window && MoveTo(window, x, y) &&
         Run({"xdotool", "click", "1"}, nullptr) == 0;
}

bool WindowRun::Hover(const AccessibleNode& node) {
  const unsigned long window = MainWindow();
  return window && node.width > 0 && node.height > 0 &&
         Run({"xdotool", "mousemove", "--window", std::to_string(window),
              std::to_string(node.x + node.width / 2),
              std::to_string(node.y + node.height / 2)},
             nullptr) == 0;
}

bool WindowRun::Raise(unsigned long window) {
  return Run({"xdotool", "windowraise", std::to_string(window)}, nullptr) == 0;
}

bool WindowRun::Resize(int width, int height) {
  const unsigned long window = MainWindow();
  if (!window)
    return false;
  const std::string id = std::to_string(window);
  if (Run({"xdotool", "windowmove", id, "0", "0"}, nullptr) != 0 ||
      Run({"xdotool", "windowsize", id, std::to_string(width),
           std::to_string(height)},
          nullptr) != 0) {
    return false;
  }
  std::optional<XRect> geometry;
  if (WaitUntil(
          [&] {
            geometry = WindowGeometry(window);
            return geometry && geometry->width == width &&
                   geometry->height == height && geometry->x == 0 &&
                   geometry->y == 0;
          },
          5000))
    return true;
  if (geometry) {
    fprintf(stderr, "the window is not %dx%d at 0,0: %dx%d at %d,%d\n", width,
            height, geometry->width, geometry->height, geometry->x,
            geometry->y);
  } else {
    fprintf(stderr, "the window is not %dx%d at 0,0: it is gone\n", width,
            height);
  }
  return false;
}

bool WindowRun::Wheel(int x, int y, int clicks) {
  const unsigned long window = MainWindow();
  if (!window || clicks == 0)
    return false;
  return MoveTo(window, x, y) &&
         Run({"xdotool", "click", "--repeat",
              std::to_string(clicks > 0 ? clicks : -clicks), "--delay", "30",
              clicks > 0 ? "4" : "5"},
             nullptr) == 0;
}

std::optional<std::string> WindowRun::Clipboard() {
  std::string out;
  if (Run({"xclip", "-selection", "clipboard", "-o"}, &out) != 0)
    return std::nullopt;
  return out;
}

std::string WindowRun::Screenshot(const std::string& name, double* mean_grey) {
  const unsigned long window = MainWindow();
  const fs::path folder =
      fs::path(TAVELIN_BINARY_DIR) / "artifacts" / artifacts_;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  const std::string path = (folder / (name + ".png")).string();
  if (!window)
    return {};
  // A window that is unmapped and mapped again (a page swapped in) gives
  // no image in between; a moment later it gives it.
  std::string said;
  if (WaitUntil([&] { return SaveWindowPng(window, path, &said, mean_grey); },
                2000))
    return path;
  fprintf(stderr, "no screenshot %s: %s\n", name.c_str(), said.c_str());
  return {};
}

}  // namespace chat_window
