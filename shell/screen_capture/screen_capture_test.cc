// The screen capture on a test display split into two monitors: the
// capture windows, their pictures and files, the states, the focus that
// follows the pointer and the pictures' folder.
#include "screen_capture/screen_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "window/window_registry.h"
#include "window/window_test_support.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tavelin::screen_capture {
namespace {

using base::json::JsonValue;
using bridge::testing::RunInChildProcess;
using webshell::testing::RunMainLoopFor;
using webshell::testing::RunMainLoopUntil;
using window::testing::ShellHarness;

// Splits the test display into two monitors side by side for the object's
// life. The server forgets monitors made by a client when it disconnects,
// so the connection stays open.
class TwoMonitors {
 public:
  TwoMonitors() : display_(XOpenDisplay(nullptr)) {
    EXPECT_TRUE(display_);
    if (!display_)
      return;
    ::Window root = DefaultRootWindow(display_);
    width_ = DisplayWidth(display_, DefaultScreen(display_)) / 2;
    height_ = DisplayHeight(display_, DefaultScreen(display_));
    XRRScreenResources* resources = XRRGetScreenResources(display_, root);
    Add(root, "LEFT", 0,
        resources && resources->noutput > 0 ? resources->outputs[0] : None);
    Add(root, "RIGHT", width_, None);
    if (resources)
      XRRFreeScreenResources(resources);
    XSync(display_, False);
  }
  ~TwoMonitors() {
    if (display_)
      XCloseDisplay(display_);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void Add(::Window root, const char* name, int x, RROutput output) {
    XRRMonitorInfo* monitor =
        XRRAllocateMonitor(display_, output == None ? 0 : 1);
    monitor->name = XInternAtom(display_, name, False);
    monitor->x = x;
    monitor->y = 0;
    monitor->width = width_;
    monitor->height = height_;
    monitor->mwidth = 170;
    monitor->mheight = 270;
    monitor->primary = output != None;
    if (output != None)
      monitor->outputs[0] = output;
    XRRSetMonitor(display_, root, monitor);
    XRRFreeMonitors(monitor);
  }

  Display* display_;
  int width_ = 0;
  int height_ = 0;
};

std::string RunCommand(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe))
      out += buffer;
    pclose(pipe);
  }
  return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file),
          std::istreambuf_iterator<char>()};
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> PngSize(const std::vector<uint8_t>& png) {
  static const uint8_t kSignature[] = {0x89, 'P',  'N',  'G',
                                       '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 ||
      !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()))
    return {0, 0};
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
           (uint32_t{png[at + 2]} << 8) | uint32_t{png[at + 3]};
  };
  return {be32(16), be32(20)};
}

std::string EvalInPage(webshell::Window& window,
                       const std::string& expression) {
  bool done = false;
  std::string out;
  window.EvaluateScript(expression, [&](bool ok, const std::string& text) {
    done = true;
    out = ok ? text : "error: " + text;
  });
  EXPECT_TRUE(RunMainLoopUntil([&] { return done; }));
  return out;
}

// Invokes `command` with `args` (script text) from the main page; its
// settled answer lands in window.__answers[name].
void InvokeFromPage(webshell::Window& page,
                    const std::string& name,
                    const std::string& command,
                    const std::string& args) {
  EvalInPage(page,
             "window.__answers = window.__answers || {};"
             "window.__captures = window.__captures || [];"
             "{ const g = window.__WEBSHELL__; g.invoke('" +
                 command + "', " + args + ").then(v => window.__answers['" +
                 name + "'] = {ok: true, value: v}, e => window.__answers['" +
                 name + "'] = {ok: false, error: e.message}); } true");
}

JsonValue Answer(webshell::Window& page, const std::string& name) {
  JsonValue value;
  EXPECT_TRUE(RunMainLoopUntil([&] {
    std::string text =
        EvalInPage(page, "JSON.stringify((window.__answers || {})['" + name +
                             "'] || null)");
    JsonValue outer;
    outer.ParseFromJson(text, text.size());
    std::string inner = outer.AsString();
    value.ParseFromJson(inner, inner.size());
    return !value.IsNull();
  }));
  return value;
}

bool PageLoaded(webshell::App& app, const std::string& label) {
  auto window = app.GetWindow(label);
  return window && window->Url().find(".html") != std::string::npos;
}

TEST(ScreenCaptureTest, TwoMonitorsGiveTwoWindowsAndPicturesUntilTheFinish) {
  RunInChildProcess([] {
    TwoMonitors monitors;
    ASSERT_NE(RunCommand("xrandr --listmonitors").find("Monitors: 2"),
              std::string::npos);
    ShellHarness shell;
    std::vector<std::string> announced;
    window::add_window_created_listener(
        [&](const std::string& label) { announced.push_back(label); });
    window::setup_windows_manager(shell.app(), shell.state());
    ASSERT_TRUE(
        RunMainLoopUntil([&] { return PageLoaded(shell.app(), "main"); }));
    auto main = shell.app().GetWindow("main");
    ASSERT_TRUE(main);

    InvokeFromPage(*main, "start", "screen_capture_start",
                   "{onData: window.__WEBSHELL__.transformCallback("
                   "d => window.__captures.push(d))}");
    JsonValue started = Answer(*main, "start");
    ASSERT_TRUE(started["ok"].AsBoolean()) << started.ToCompactString();

    // One window over each monitor, and each monitor's picture.
    for (int i = 0; i < 2; ++i) {
      const std::string label = "fullscreen-" + std::to_string(i);
      auto capture = shell.app().GetWindow(label);
      ASSERT_TRUE(capture) << label;
      EXPECT_EQ(capture->OuterPosition().x, i * monitors.width());
      EXPECT_EQ(capture->OuterSize(),
                (webshell::Size{monitors.width(), monitors.height()}));
      ShellResult<std::string> file = capture_temp_file_path(i);
      ASSERT_TRUE(file.ok());
      EXPECT_EQ(
          PngSize(ReadFile(file.value())),
          (std::pair<uint32_t, uint32_t>(monitors.width(), monitors.height())));
      struct stat info {};
      ASSERT_EQ(stat(file.value().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      ASSERT_EQ(stat(std::filesystem::path(file.value()).parent_path().c_str(),
                     &info),
                0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    // The capture windows are announced as every other window is.
    EXPECT_EQ(announced, (std::vector<std::string>{"main", "fullscreen-0",
                                                   "fullscreen-1"}));
    // Each capture window shows the package's capture page.
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return shell.AnswerFor("screen-shot.js") != 0 &&
             PageLoaded(shell.app(), "fullscreen-1");
    }));
    EXPECT_EQ(shell.AnswerFor(kCapturePage), 200);
    EXPECT_EQ(shell.AnswerFor("screen-shot.js"), 200);
    // The page heard of both pictures.
    ASSERT_TRUE(RunMainLoopUntil(
        [&] { return EvalInPage(*main, "window.__captures.length") == "2"; }));
    std::string first =
        EvalInPage(*main, "JSON.stringify(window.__captures[0])");
    EXPECT_NE(first.find(R"(\"labels\":[\"fullscreen-0\",\"fullscreen-1\"])"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find(R"(\"state\":1)"), std::string::npos) << first;
    EXPECT_NE(first.find("tavelin_screen_0.dat"), std::string::npos) << first;

    // Busy while it runs.
    InvokeFromPage(*main, "again", "screen_capture_start", "{onData: 1}");
    JsonValue again = Answer(*main, "again");
    EXPECT_FALSE(again["ok"].AsBoolean());
    EXPECT_EQ(again["error"].AsString(), "busy");

    InvokeFromPage(*main, "one", "screen_capture_monitor", "{index: 1}");
    JsonValue one = Answer(*main, "one");
    ASSERT_TRUE(one["ok"].AsBoolean()) << one.ToCompactString();
    EXPECT_NE(one["value"].AsString().find("tavelin_screen_1.dat"),
              std::string::npos);

    // The focus follows the pointer from one monitor to the other. Until
    // the window has the focus each look at the pointer may ask again (a
    // loaded display server can take longer than one look).
    auto lines = [&](int i) {
      return shell.log()
          .With("window fullscreen-" + std::to_string(i) + " set focus")
          .size();
    };
    auto focused = [&](int i) {
      auto window = shell.app().GetWindow("fullscreen-" + std::to_string(i));
      return window && window->IsFocused();
    };
    for (int move = 0; move < 3; ++move) {
      const int to = move % 2 == 0 ? 1 : 0;
      const size_t before[2] = {lines(0), lines(1)};
      RunCommand("xdotool mousemove " +
                 std::to_string(to * monitors.width() + 100) + " 300");
      ASSERT_TRUE(RunMainLoopUntil([&] { return lines(to) > before[to]; }))
          << move;
      ASSERT_TRUE(RunMainLoopUntil([&] { return focused(to); })) << move;
      // Staying there focuses nothing again.
      const size_t asked = lines(to);
      RunMainLoopFor(300);
      EXPECT_EQ(lines(to), asked) << move;
      EXPECT_EQ(lines(1 - to), before[1 - to]) << move;
    }

    InvokeFromPage(*main, "finish", "screen_capture_finish", "{}");
    JsonValue finished = Answer(*main, "finish");
    ASSERT_TRUE(finished["ok"].AsBoolean()) << finished.ToCompactString();
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(std::filesystem::exists(capture_temp_file_path(i).value()));
      auto capture = shell.app().GetWindow("fullscreen-" + std::to_string(i));
      ASSERT_TRUE(capture);
      EXPECT_FALSE(capture->IsVisible());
    }
    // ... and goes to the package's empty page at the end.
    ASSERT_TRUE(
        RunMainLoopUntil([&] { return shell.AnswerFor(kEmptyPage) != 0; }));
    EXPECT_EQ(shell.AnswerFor(kEmptyPage), 200);
    EXPECT_EQ(shell.NotServed(), std::vector<std::string>());
    {
      auto capture = shell.state().screen_capture.lock();
      ASSERT_TRUE(capture);
      EXPECT_EQ((*capture)->status, appstate::ScreenCaptureState::kIdle);
      EXPECT_TRUE((*capture)->capture_labels.empty());
      EXPECT_FALSE((*capture)->cursor_thread.joinable());
    }
    EXPECT_EQ(shell.log().With("cursor event thread quit by notify").size(),
              1u);
    // A second finish has nothing to finish; a new start opens the same
    // windows again.
    InvokeFromPage(*main, "finish2", "screen_capture_finish", "{}");
    EXPECT_FALSE(Answer(*main, "finish2")["ok"].AsBoolean());
    InvokeFromPage(*main, "restart", "screen_capture_start", "{onData: 1}");
    EXPECT_TRUE(Answer(*main, "restart")["ok"].AsBoolean());
    EXPECT_TRUE(shell.app().GetWindow("fullscreen-1")->IsVisible());
  });
}

TEST(ScreenCaptureTest, StoppingTheCursorThreadEndsItsWaitAtOnce) {
  RunInChildProcess([] {
    ShellHarness shell;
    uninit_cursor_event(shell.state());
    EXPECT_EQ(shell.log().With("uninit cursor event").size(), 1u);
    EXPECT_TRUE(shell.log().With("cursor event thread").empty());

    init_cursor_event(shell.app(), shell.state());
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return !shell.log().With("cursor event thread start").empty();
    }));
    uninit_cursor_event(shell.state());
    // Woken by the stop, not by the end of a wait.
    EXPECT_EQ(shell.log().With("cursor event thread quit by notify ").size(),
              1u);
    EXPECT_EQ(shell.log().With("cursor event thread stop").size(), 1u);
    auto capture = shell.state().screen_capture.lock();
    ASSERT_TRUE(capture);
    EXPECT_FALSE((*capture)->cursor_thread.joinable());
  });
}

TEST(ScreenCaptureTest, AStateDestroyedWithARunningThreadStopsIt) {
  RunInChildProcess([] {
    ShellHarness shell;
    {
      appstate::AppState state(user_info::UserInfo{});
      init_cursor_event(shell.app(), state);
    }
    EXPECT_EQ(shell.log().With("cursor event thread stop").size(), 1u);
  });
}

TEST(ScreenCaptureTest, PicturesAreWrittenOnlyAsPrivateFilesOfTheirOwn) {
  RunInChildProcess([] {
    ShellHarness shell;
    ShellResult<std::string> path = capture_temp_file_path(0);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(std::filesystem::path(path.value()).filename(),
              "tavelin_screen_0.dat");
    EXPECT_EQ(path.value().rfind(std::string(getenv("XDG_RUNTIME_DIR")), 0), 0u)
        << path.value();

    // A file that is there is emptied, and made private.
    {
      std::ofstream old(path.value());
      old << "an older and longer picture";
    }
    chmod(path.value().c_str(), 0644);
    ASSERT_TRUE(write_capture_file({1, 2, 3}, path.value()).ok());
    EXPECT_EQ(ReadFile(path.value()), (std::vector<uint8_t>{1, 2, 3}));
    struct stat info {};
    ASSERT_EQ(stat(path.value().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link planted in its place is not followed: its target is untouched.
    const std::string target = shell.root() + "/victim";
    { std::ofstream(target) << "keep"; }
    std::filesystem::remove(path.value());
    std::filesystem::create_symlink(target, path.value());
    EXPECT_FALSE(write_capture_file({9, 9}, path.value()).ok());
    std::ifstream victim(target);
    std::string kept((std::istreambuf_iterator<char>(victim)),
                     std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep");
    // Nor a folder or a pipe.
    std::filesystem::remove(path.value());
    ASSERT_EQ(mkfifo(path.value().c_str(), 0600), 0);
    EXPECT_FALSE(write_capture_file({9}, path.value()).ok());
  });
}

TEST(ScreenCaptureTest, PageAddressesAndTheFocusTest) {
  EXPECT_EQ(build_page_url("screen-shot.html", ""), "screen-shot.html");
  EXPECT_EQ(build_page_url("screen-shot.html", "index=1"),
            "screen-shot.html?index=1");
  RunInChildProcess([] {
    ShellHarness shell;
    webshell::WindowOptions options;
    options.position = webshell::Position{100, 100};
    options.size = {200, 100};
    options.decorations = false;
    std::string error;
    auto box = shell.app().CreateWindow("fullscreen-0", options, &error);
    ASSERT_TRUE(box) << error;
    ASSERT_TRUE(RunMainLoopUntil([&] {
      return box->InnerPosition() == webshell::Position{100, 100};
    }));
    struct Case {
      int x, y;
      bool focuses;
    };
    const Case cases[] = {
        {50, 50, false},
        {300, 200, true},  // the far corner, edge included
        {301, 200, false},
        {100, 100, true},
    };
    size_t lines = 0;
    for (const Case& c : cases) {
      const bool was_focused = box->IsFocused();
      // A closed capture window is skipped without a line.
      focus_capture_window_under_cursor(
          shell.app(), {"fullscreen-9", "fullscreen-0"}, c.x, c.y);
      const size_t now =
          shell.log().With("window fullscreen-0 set focus").size();
      const size_t added = c.focuses && !was_focused ? 1 : 0;
      EXPECT_EQ(now, lines + added) << c.x << "," << c.y;
      lines = now;
      RunMainLoopFor(50);
    }
    EXPECT_TRUE(shell.log().With("fullscreen-9").empty());

    // From another thread nothing is touched: the cursor-event thread
    // leaves the window work to the main thread.
    box->Hide();
    RunMainLoopFor(50);
    const size_t before = lines;
    std::thread other([&] {
      focus_capture_window_under_cursor(shell.app(), {"fullscreen-0"}, 150,
                                        150);
    });
    other.join();
    EXPECT_EQ(shell.log().With("window fullscreen-0 set focus").size(), before);
    EXPECT_EQ(shell.log().With("off the main thread").size(), 1u);
  });
}

}  // namespace
}  // namespace tavelin::screen_capture
