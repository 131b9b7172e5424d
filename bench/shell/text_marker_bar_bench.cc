// The text marker's tool bar in the real shell, from the release of a drag
// in another application to the bar's window on the screen (mapped by the
// X server; the shell shows it only once its page holds the selection), on
// one X server with openbox, the shell's switch on and the GTK text
// application of tests/peers in front:
//   BarShown/first       the first selection of a shell run: the bar's and
//                        the note's windows are made at that drag's press
//                        (each round starts the shell again);
//   BarShown/made        a later selection, with the windows made and their
//                        pages loaded;
//   BarShown/first_quick the first selection again with the quickest drag
//                        the marker takes (120 ms, just over its 100 ms
//                        floor) instead of 300 ms: the least time the pages
//                        have to load before the release.
// The bar must be on the screen within 100 ms of the release; "made" is
// the floor the first selection is held to. The drags go in through XTEST,
// as a pointer device's do; the bar is found by polling the X server's
// window tree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alternated_runs.h"
#include "base/threading/looper_test_util.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/x_window_items.h"
#include "window_harness.h"

namespace {

using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using chat_window::WindowRun;
using Clock = std::chrono::steady_clock;

// The text app's place (its text starts a little inside) and the line of
// the drags, as in the marker's end-to-end test.
constexpr int kLine = 588;
constexpr int kDragFrom = 50;
constexpr int kDragTo = 260;
// The bar's window height (sysmenu's size).
constexpr int kBarHeight = 40;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Desktop {
 public:
  ~Desktop() {
    if (display_)
      XCloseDisplay(display_);
    for (pid_t pid : {text_app_, window_manager_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  // The shell with its switch on, openbox and the text app in front.
  bool Start(std::string* error) {
    if (!run_.Start({}, error))
      return false;
    std::optional<AccessibleNode> tree = run_.WaitForTree(
        [](const AccessibleNode& t) { return About(t) != nullptr; }, 90s);
    if (!tree || !run_.Click(*About(*tree)))
      return Fail(error, "no launch page link");
    tree = run_.WaitForTree(
        [](const AccessibleNode& t) {
          return Toggle(t) && Toggle(t)->Has("enabled");
        },
        60s);
    if (!tree || !Toggle(*tree))
      return Fail(error, "no switch of the text marker");
    if (!Toggle(*tree)->Has("checked") && !run_.Click(*Toggle(*tree)))
      return Fail(error, "the switch cannot be clicked");
    tree = run_.WaitForTree(
        [](const AccessibleNode& t) {
          return Toggle(t) && Toggle(t)->Has("checked");
        },
        20s);
    if (!tree || !Toggle(*tree)->Has("checked"))
      return Fail(error, "the switch stays off");
    window_manager_ = webshell::testing::Spawn({"openbox", "--sm-disable"},
                                               run_.root() + "/openbox.log");
    if (window_manager_ <= 0 || !Connection() ||
        !WaitUntil([&] { return ManagerActive(); }, 10000))
      return Fail(error, "no window manager");
    const std::string log = run_.root() + "/text_app.log";
    text_app_ = webshell::testing::Spawn(
        {TEXT_APP_FILE, "--title", "Notes", "--text",
         "Selected words for the marker and more text after", "--at", "40,560",
         "--size", "700x160"},
        log);
    if (text_app_ <= 0 || !WaitUntil(
                              [&] {
                                const std::string text = ReadAll(log);
                                const size_t at = text.find("window ");
                                if (at == std::string::npos ||
                                    text.find('\n', at) == std::string::npos)
                                  return false;
                                app_window_ = std::stoul(text.substr(at + 7));
                                return true;
                              },
                              10000))
      return Fail(error, "the text app did not start");
    return Front(error);
  }

  // The shell again, on its folders: its switch stays on, and no window of
  // the marker is made until the next press.
  bool Restart(std::string* error) {
    // A shell ended within seconds of its start counts toward the
    // crash-loop guard, which sets the data aside after a few: each run
    // lives until the guard has put its count back.
    if (!WaitUntil(
            [&] { return Lines("crash count down file timeout") >= starts_; },
            30000))
      return Fail(error, "the crash guard's count stayed up");
    run_.StopShell();
    const size_t before = Lines("Text picker started");
    if (!run_.StartShell(error))
      return false;
    ++starts_;
    if (!WaitUntil([&] { return Lines("Text picker started") > before; },
                   60000))
      return Fail(error, "the picker did not start");
    // The main window comes up in front of the text app; the main page
    // finished loading (the picker starts after it).
    return Front(error);
  }

  // Drags across the text in `drag` and gives the time from the release to
  // the bar on the screen, in seconds (negative: no bar within 5 s).
  double TimedDrag(std::chrono::milliseconds drag) {
    MoveTo(kDragFrom, kLine);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    constexpr int kSteps = 6;
    for (int step = 1; step <= kSteps; ++step) {
      std::this_thread::sleep_for(drag / kSteps);
      MoveTo(kDragFrom + (kDragTo - kDragFrom) * step / kSteps, kLine);
    }
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    const auto released = Clock::now();
    while (!BarShown()) {
      if (Clock::now() - released > 5s)
        return -1;
      std::this_thread::sleep_for(1ms);
    }
    return std::chrono::duration<double>(Clock::now() - released).count();
  }

  // A click in the text away from the selection: the bar goes, the text
  // app keeps the focus and the selection is cleared.
  bool ClickAway() {
    MoveTo(400, kLine + 40);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    const bool gone = WaitUntil([&] { return !BarShown(); }, 5000);
    // The capture's last steps (a clipboard restore) end before the next
    // drag.
    std::this_thread::sleep_for(700ms);
    return gone;
  }

  std::string Log() { return run_.LogLines("picker"); }

 private:
  static const AccessibleNode* About(const AccessibleNode& t) {
    return FindNode(t, "link", "About");
  }
  static const AccessibleNode* Toggle(const AccessibleNode& t) {
    return FindNode(t, "check box", "Offer the assistant");
  }
  static bool Fail(std::string* error, const char* why) {
    *error = why;
    return false;
  }

  // How many lines of the log, over every run of the shell, hold `part`.
  size_t Lines(const std::string& part) {
    const std::string lines = run_.LogLines(part);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }

  // The text app in front, raised without a press (a press would make the
  // marker's windows).
  bool Front(std::string* error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const pid_t activate = webshell::testing::Spawn(
          {"xdotool", "windowactivate", std::to_string(app_window_)},
          "/dev/null");
      if (activate > 0)
        waitpid(activate, nullptr, 0);
      if (WaitUntil([&] { return ActiveWindow() == app_window_; }, 2000))
        return true;
    }
    return Fail(error, "the text app never came to the front");
  }

  bool Connection() {
    if (!display_) {
      // A window may go between the tree's listing and a question about
      // it: that answer is an error, not the end of the program.
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      display_ = XOpenDisplay(nullptr);
    }
    return display_ != nullptr;
  }
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  std::vector<unsigned long> Items(Window window, const char* property) {
    return webshell::testing::XWindowItems(display_, window, property);
  }
  bool ManagerActive() {
    return !Items(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK")
                .empty();
  }
  unsigned long ActiveWindow() {
    const std::vector<unsigned long> active =
        Items(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    return active.empty() ? 0 : active.front();
  }

  // A viewable window of the shell's process of the bar's height, among
  // the root's children and theirs (openbox frames the clients).
  bool BarShown() { return Find(DefaultRootWindow(display_), 0); }
  bool Find(Window window, int depth) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count))
      return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, children[i], &a) ||
          a.map_state != IsViewable)
        continue;
      const std::vector<unsigned long> pid = Items(children[i], "_NET_WM_PID");
      if (a.height == kBarHeight && !pid.empty() &&
          static_cast<pid_t>(pid.front()) == run_.shell_pid())
        found = true;
      else if (depth < 2)
        found = Find(children[i], depth + 1);
    }
    if (children)
      XFree(children);
    return found;
  }

  WindowRun run_;
  Display* display_ = nullptr;
  pid_t text_app_ = -1;
  pid_t window_manager_ = -1;
  unsigned long app_window_ = 0;
  size_t starts_ = 1;
};

struct Bench {
  std::unique_ptr<Desktop> desktop;
  std::string error;
};

Bench& Get() {
  static Bench* bench = [] {
    auto* b = new Bench;
    b->desktop = std::make_unique<Desktop>();
    if (!b->desktop->Start(&b->error))
      return b;
    // The switch's clicks were presses: the windows are made already, and
    // the first round of "first" starts the shell again like every other.
    if (b->desktop->TimedDrag(300ms) < 0 || !b->desktop->ClickAway())
      b->error = "no tool bar at the first drag";
    return b;
  }();
  return *bench;
}

void Shown(benchmark::State& state,
           bool first,
           std::chrono::milliseconds drag) {
  Bench& b = Get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    if (first && !b.desktop->Restart(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.ResumeTiming();
    const double seconds = b.desktop->TimedDrag(drag);
    if (seconds < 0) {
      state.SkipWithError(("no tool bar: " + b.desktop->Log()).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    if (!b.desktop->ClickAway()) {
      state.SkipWithError("the tool bar stayed");
      return;
    }
  }
}

void Configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Add(
      {"BarShown",
       Configure,
       {{"first", [](benchmark::State& s) { Shown(s, true, 300ms); }},
        {"made", [](benchmark::State& s) { Shown(s, false, 300ms); }},
        {"first_quick", [](benchmark::State& s) { Shown(s, true, 120ms); }}}});
  return alternated_runs::Main(argc, argv, [] { Get().desktop.reset(); });
}
