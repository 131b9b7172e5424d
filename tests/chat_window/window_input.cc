// The window harness's keys, clicks and looks at the screen
// (window_harness.h): xdotool, xclip and import on the run's X server,
// aimed at the shell's main window.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/threading/looper_test_util.h"
#include "window_harness.h"
#include "window_harness_commands.h"

namespace chat_window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using harness::Run;

// The values of xdotool's --shell output ("X=12\nY=34\n...") by name.
long ShellValue(const std::string& out, const std::string& name) {
  const std::string key = name + "=";
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string line =
        out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(key, 0) == 0)
      return std::atol(line.c_str() + key.size());
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return -1;
}

}  // namespace

std::vector<unsigned long> WindowRun::VisibleWindows() {
  std::vector<unsigned long> windows;
  std::string out;
  if (shell_pid_ <= 0 || Run({"xdotool", "search", "--onlyvisible", "--pid",
                              std::to_string(shell_pid_)},
                             &out) != 0) {
    return windows;
  }
  std::istringstream list(out);
  for (unsigned long window = 0; list >> window;)
    windows.push_back(window);
  return windows;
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
    std::string geometry;
    if (windows.size() > 1 &&
        Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)},
            &geometry) != 0) {
      continue;
    }
    const long width = ShellValue(geometry, "WIDTH");
    const long height = ShellValue(geometry, "HEIGHT");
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
  std::string geometry;
  if (window &&
      Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)},
          &geometry) == 0) {
    const long width = ShellValue(geometry, "WIDTH");
    const long height = ShellValue(geometry, "HEIGHT");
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
        std::string where;
        if (Run({"xdotool", "getmouselocation", "--shell"}, &where) != 0)
          return true;
        const long px = ShellValue(where, "X");
        const long py = ShellValue(where, "Y");
        for (unsigned long other : VisibleWindows()) {
          std::string geometry;
          if (other == window || Run({"xdotool", "getwindowgeometry", "--shell",
                                      std::to_string(other)},
                                     &geometry) != 0) {
            continue;
          }
          const long left = ShellValue(geometry, "X");
          const long top = ShellValue(geometry, "Y");
          if (px >= left && px < left + ShellValue(geometry, "WIDTH") &&
              py >= top && py < top + ShellValue(geometry, "HEIGHT"))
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
  std::string geometry;
  if (WaitUntil(
          [&] {
            return Run({"xdotool", "getwindowgeometry", "--shell", id},
                       &geometry) == 0 &&
                   ShellValue(geometry, "WIDTH") == width &&
                   ShellValue(geometry, "HEIGHT") == height &&
                   ShellValue(geometry, "X") == 0 &&
                   ShellValue(geometry, "Y") == 0;
          },
          5000))
    return true;
  fprintf(stderr, "the window is not %dx%d at 0,0:\n%s", width, height,
          geometry.c_str());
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

std::string WindowRun::Screenshot(const std::string& name) {
  const unsigned long window = MainWindow();
  const fs::path folder =
      fs::path(TAVELIN_BINARY_DIR) / "artifacts" / artifacts_;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  const std::string path = (folder / (name + ".png")).string();
  if (!window)
    return {};
  // The X server can refuse a window's image while the window is redrawn
  // (import: "unable to read X window image"); a moment later it gives it.
  std::string said;
  if (WaitUntil(
          [&] {
            return Run({"import", "-window", std::to_string(window), path},
                       &said) == 0;
          },
          2000))
    return path;
  fprintf(stderr, "no screenshot %s: %s\n", name.c_str(), said.c_str());
  return {};
}

}  // namespace chat_window
