// The text marker's X layer against a real X server (Xvfb), with and
// without a window manager (openbox), driven with xdotool and xclip and the
// GTK text application of tests/peers/text_app.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/threading/looper_test_util.h"
#include "desktop/x11/cursor_image.h"
#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/selection_client.h"
#include "desktop/x11/xtest_keys.h"
#include "text_marker/clipboard_suite.h"
#include "text_marker/keyboard_listener.h"
#include "text_marker/marker_util.h"
#include "text_marker/mouse_hook.h"
#include "util/core_test_support.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

// After the test framework, whose names the X headers' macros would hit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

// The toolkit, the bus library and fontconfig are not built for the race
// detector and synchronise with primitives it cannot see; reports come from
// our own code only.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}

namespace tavelin::text_marker {
namespace desktop_test {
namespace {

using namespace std::chrono_literals;
using webshell::testing::EndChild;
using webshell::testing::ReadFile;
using webshell::testing::Spawn;
using webshell::testing::WaitExit;

using base::threading::test::WaitUntil;

// A scratch folder of the test's own.
class Scratch {
 public:
  Scratch() : root_(::util::file::MakeTempDirForTest("textcap_desktop_")) {}
  ~Scratch() { ::util::file::RemoveTreeForTest(root_); }
  std::string File(const std::string& name, const std::string& bytes) const {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Runs a tool to its end (bounded); its exit status.
int RunTool(std::vector<std::string> args, const Scratch& scratch) {
  const pid_t pid = Spawn(std::move(args), scratch.root() + "/tool.log");
  if (pid < 0)
    return -1;
  const int status = WaitExit(pid, 10s);
  if (status < 0)
    EndChild(pid, 1s);
  return status;
}

// The text application, ended with the object.
class TextApp {
 public:
  TextApp(const Scratch& scratch,
          std::vector<std::string> args,
          const std::string& name) {
    output_ = scratch.root() + "/" + name + ".log";
    args.insert(args.begin(), TEXT_APP_FILE);
    pid_ = Spawn(std::move(args), output_);
    EXPECT_GT(pid_, 0);
    EXPECT_TRUE(WaitUntil([&] { return Read("window ") != 0; }, 20s))
        << ReadFile(output_);
    window_ = Read("window ");
  }
  ~TextApp() {
    if (pid_ > 0)
      EndChild(pid_, 2s);
  }
  uint64_t window() const { return window_; }
  pid_t pid() const { return pid_; }
  uint64_t Read(const std::string& tag) const {
    const std::string text = ReadFile(output_);
    const size_t at = text.find(tag);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos)
      return 0;
    return std::stoull(text.substr(at + tag.size()));
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
  uint64_t window_ = 0;
};

// An X server of the test's own, with or without a window manager.
class Desktop {
 public:
  explicit Desktop(bool manager) {
    std::string error;
    server_ = webshell::testing::XvfbServer::Start(&error, "1280x1024x24");
    EXPECT_TRUE(server_) << error;
    if (!server_)
      return;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (manager) {
      wm_ =
          Spawn({"openbox", "--sm-disable"}, scratch_.root() + "/openbox.log");
      EXPECT_GT(wm_, 0);
      std::unique_ptr<desktop::x11::EwmhWindows> windows =
          desktop::x11::EwmhWindows::Open("", &error);
      EXPECT_TRUE(windows && WaitUntil([&] {
                    return windows->ManagerSupports("_NET_ACTIVE_WINDOW");
                  }))
          << ReadFile(scratch_.root() + "/openbox.log");
    }
  }
  ~Desktop() {
    if (wm_ > 0)
      EndChild(wm_, 2s);
  }
  const Scratch& scratch() const { return scratch_; }

 private:
  Scratch scratch_;
  std::unique_ptr<webshell::testing::XvfbServer> server_;
  pid_t wm_ = -1;
};

// The toolkit on the test's X server. It opens its default display once a
// process, on the server that is current when first asked, and would keep
// reading from it after that server ended (and end the process on the lost
// connection): the display is closed with this object, before its server,
// so that the next test's toolkit opens one on that test's server. Without
// GL: each display opened would load the GL driver anew, and the driver
// keeps a block of its first use that the leak check counts once per load.
class DesktopToolkit {
 public:
  DesktopToolkit() : ready_(Init()) {}
  ~DesktopToolkit() {
    if (GdkDisplay* display = gdk_display_get_default())
      gdk_display_close(display);
  }
  DesktopToolkit(const DesktopToolkit&) = delete;
  DesktopToolkit& operator=(const DesktopToolkit&) = delete;
  bool ready() const { return ready_; }

 private:
  static bool Init() {
    ::setenv("GDK_GL", "disable", 1);  // read at the toolkit's first start
    return gtk_init_check(nullptr, nullptr);
  }

  bool ready_;
};

struct Seen {
  MouseMessage message;
  int32_t x, y;
  friend bool operator==(const Seen&, const Seen&) = default;
};

TEST(DesktopInputTest, DragAndWheelBecomeMouseMessagesWithPositions) {
  Desktop desktop(false);
  std::mutex mutex;
  std::vector<Seen> seen;
  MouseHook hook(make_x11_mouse_device(""));
  ASSERT_TRUE(hook.add_callback([&](MouseMessage m, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(mutex);
    if (m != MouseMessage::kMouseMove || seen.empty() ||
        !(seen.back() == Seen{m, x, y}))
      seen.push_back({m, x, y});
  }));
  ASSERT_TRUE(hook.start());
  auto count = [&](MouseMessage m) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(seen.begin(), seen.end(),
                         [&](const Seen& s) { return s.message == m; });
  };
  ASSERT_TRUE(WaitUntil([&] { return count(MouseMessage::kInit) == 1; }));
  // Buttons by xdotool; moves through XTEST directly, as a pointer device
  // would send them (xdotool warps the pointer, which no device reports).
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
  };
  move(100, 100);
  ASSERT_TRUE(WaitUntil([&] { return count(MouseMessage::kMouseMove) >= 1; }));
  ASSERT_EQ(RunTool({"xdotool", "mousedown", "1"}, desktop.scratch()), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return count(MouseMessage::kMouseLeftPress) == 1; }));
  move(150, 120);
  ASSERT_TRUE(WaitUntil([&] { return count(MouseMessage::kMouseMove) >= 2; }));
  ASSERT_EQ(RunTool({"xdotool", "mouseup", "1", "click", "4", "click", "5"},
                    desktop.scratch()),
            0);
  ASSERT_TRUE(
      WaitUntil([&] { return count(MouseMessage::kMouseScroll) == 2; }));
  ASSERT_TRUE(hook.stop());
  XCloseDisplay(d);
  std::vector<Seen> buttons;
  bool moved_to_release = false;
  for (const Seen& s : seen) {
    if (s.message == MouseMessage::kMouseMove)
      moved_to_release = moved_to_release || (s.x == 150 && s.y == 120);
    else
      buttons.push_back(s);
  }
  using M = MouseMessage;
  const std::vector<Seen> expected = {{M::kInit, 0, 0},
                                      {M::kMouseLeftPress, 100, 100},
                                      {M::kMouseLeftRelease, 150, 120},
                                      {M::kMouseScroll, 150, 120},
                                      {M::kMouseScroll, 150, 120},
                                      {M::kUninit, 0, 0}};
  EXPECT_EQ(buttons, expected);
  EXPECT_TRUE(moved_to_release) << seen.size();
}

class Receiver : public KeyEventReceiver {
 public:
  void do_notify_event(const std::string& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(DesktopInputTest, KeysOfTheUserAndOfOurCopyStroke) {
  Desktop desktop(false);
  auto receiver = std::make_shared<Receiver>();
  {
    auto hooks = WindowsHooks::instance().lock();
    ASSERT_TRUE(hooks);
    // The callbacks run on the watcher's thread here; the listener's state
    // is guarded for that.
    (*hooks)->init("", [](std::function<void()> task) { task(); });
  }
  KeyboardListener listener(receiver);
  ASSERT_TRUE(listener.start());
  // The releases of Shift the watch has handed to its callbacks (the
  // listener's first, then this one), in the order the keys came.
  auto released = std::make_shared<std::atomic<int>>(0);
  const uint32_t shift = vk_of_keysym(XK_Shift_L);
  uint64_t watcher = 0;
  {
    auto hooks = WindowsHooks::instance().lock();
    ASSERT_TRUE(hooks);
    ShellResult<uint64_t> id = (*hooks)->add_keyboard_callback(
        [released, shift](int, uint64_t message, const KeyEvent& event) {
          if (message == kKeyUpMessage && event.vk == shift)
            ++*released;
          return false;
        });
    ASSERT_TRUE(id);
    watcher = id.value();
  }
  std::string error;
  std::unique_ptr<desktop::x11::XTestKeys> keys =
      desktop::x11::XTestKeys::Open("", &error);
  ASSERT_TRUE(keys) << error;

  ASSERT_EQ(RunTool({"xdotool", "key", "ctrl+c"}, desktop.scratch()), 0);
  ASSERT_TRUE(WaitUntil([&] { return !receiver->events().empty(); }));
  // The release of both keys comes after; then our own stroke.
  ASSERT_TRUE(WaitUntil([&] { return !listener.is_ctrl_pressed(); }));
  listener.set_verify_ctrl_state(
      static_cast<uint32_t>(copy_stroke_events(false)));
  ASSERT_TRUE(do_copy(*keys, 0, false, false));
  EXPECT_FALSE(keys->ControlDown());
  // The user holds Ctrl: our stroke leaves it down.
  ASSERT_EQ(RunTool({"xdotool", "keydown", "ctrl"}, desktop.scratch()), 0);
  ASSERT_TRUE(WaitUntil([&] { return listener.is_ctrl_pressed(); }));
  EXPECT_TRUE(keys->ControlDown());
  listener.set_verify_ctrl_state(
      static_cast<uint32_t>(copy_stroke_events(true)));
  ASSERT_TRUE(do_copy(*keys, 0, true, true));
  EXPECT_TRUE(keys->ControlDown());
  // A key of the user's after our stroke (Shift, which changes nothing the
  // listener keeps): once it has been handed on, every event of the stroke
  // has been too.
  const int before = released->load();
  ASSERT_EQ(RunTool({"xdotool", "key", "shift"}, desktop.scratch()), 0);
  ASSERT_TRUE(WaitUntil([&] { return released->load() > before; }));
  EXPECT_TRUE(listener.is_ctrl_pressed());
  ASSERT_EQ(RunTool({"xdotool", "keyup", "ctrl"}, desktop.scratch()), 0);
  EXPECT_TRUE(WaitUntil([&] { return !listener.is_ctrl_pressed(); }));
  // Only the user's Ctrl+C was reported: our strokes changed no key state.
  EXPECT_EQ(receiver->events(),
            std::vector<std::string>{"picker_ctrl_c_key_pressed"});
  (*WindowsHooks::instance().lock())->remove_keyboard_callback(watcher);
  listener.stop();
  (*WindowsHooks::instance().lock())->uninit();
}

std::unique_ptr<ClipboardSuite> OpenSuite() {
  std::string error;
  std::unique_ptr<desktop::x11::SelectionClient> client =
      desktop::x11::SelectionClient::Open("", &error);
  EXPECT_TRUE(client) << error;
  return client ? std::make_unique<ClipboardSuite>(std::move(client)) : nullptr;
}

TEST(DesktopClipboardTest, TheCopyStrokeCopiesTheSelectionOfTheForegroundApp) {
  Desktop desktop(true);
  TextApp app(desktop.scratch(), {"--title", "Alpha", "--select", "4:9"},
              "app");
  std::string error;
  auto keys = desktop::x11::XTestKeys::Open("", &error);
  ASSERT_TRUE(keys) << error;
  auto suite = OpenSuite();
  ASSERT_TRUE(keys->Activate(app.window(), 2000));
  for (bool insert : {true, false}) {
    const uint64_t before = suite->sequence_number();
    ASSERT_TRUE(do_copy(*keys, app.window(), insert, false));
    // The copy makes the application the owner: one owner change.
    ASSERT_TRUE(WaitUntil([&] { return suite->sequence_number() > before; }));
    ClipboardGuard guard = suite->open_clipboard_with_retry();
    ASSERT_TRUE(guard.opened());
    ShellResult<std::string> text = suite->read_clipboard_text(guard);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text.value(), "quick") << (insert ? "Ctrl+Insert" : "Ctrl+C");
    suite->empty_clipboard();
  }
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out)
    c = static_cast<char>(random());
  return out;
}

// Reads every target on a thread of its own while this thread runs the
// toolkit's loop (the restored owner lives there).
std::vector<ClipboardItem> SaveWhilePumping(ClipboardSuite& suite) {
  std::atomic<bool> done{false};
  std::vector<ClipboardItem> items;
  std::thread reader([&] {
    ClipboardGuard guard = suite.open_clipboard_with_retry();
    ShellResult<std::vector<ClipboardItem>> saved =
        suite.backup_clipboard(guard);
    if (saved)
      items = std::move(saved).value();
    done = true;
  });
  while (!done)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
  reader.join();
  return items;
}

TEST(DesktopClipboardTest, TargetsComeBackByteForByteAfterSaveEmptyAndRestore) {
  Desktop desktop(false);
  DesktopToolkit toolkit;
  ASSERT_TRUE(toolkit.ready());
  const std::string text = "caf\xC3\xA9 au lait";
  const std::string html = "<b>caf\xC3\xA9</b> au lait";
  const std::string png = RandomBytes(600 * 1024, 7);  // sent in INCR chunks
  auto suite = OpenSuite();
  const uint64_t start = suite->sequence_number();
  std::vector<ClipboardItem> saved;
  {
    TextApp owner(
        desktop.scratch(),
        {"--clipboard", "UTF8_STRING=" + desktop.scratch().File("t", text),
         "--clipboard", "text/html=" + desktop.scratch().File("h", html),
         "--clipboard", "image/png=" + desktop.scratch().File("p", png)},
        "owner");
    ASSERT_TRUE(
        WaitUntil([&] { return suite->sequence_number() == start + 1; }));
    ClipboardGuard guard = suite->open_clipboard_with_retry();
    ASSERT_TRUE(guard.opened());
    ShellResult<std::vector<ClipboardItem>> items =
        suite->backup_clipboard(guard);
    ASSERT_TRUE(items) << items.error();
    saved = items.value();
    std::map<std::string, std::string> by_target;
    for (const ClipboardItem& item : saved)
      by_target[item.target] = item.bytes;
    EXPECT_EQ(by_target["UTF8_STRING"], text);
    EXPECT_EQ(by_target["text/html"], html);
    EXPECT_TRUE(by_target["image/png"] == png) << by_target["image/png"].size();
    for (const char* protocol :
         {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"})
      EXPECT_EQ(by_target.count(protocol), 0u) << protocol;
    EXPECT_EQ(suite->read_clipboard_text(guard).value(), text);

    suite->empty_clipboard();
    EXPECT_TRUE(
        WaitUntil([&] { return suite->sequence_number() == start + 2; }));
    ClipboardGuard empty = suite->open_clipboard_with_retry();
    EXPECT_TRUE(empty.opened());
    EXPECT_TRUE(empty.targets().empty());
  }
  ASSERT_TRUE(restore_clipboard(saved));
  std::vector<ClipboardItem> back = SaveWhilePumping(*suite);
  EXPECT_EQ(suite->sequence_number(), start + 3);
  std::map<std::string, std::string> restored;
  for (const ClipboardItem& item : back)
    restored[item.target] = item.bytes;
  for (const ClipboardItem& item : saved)
    EXPECT_TRUE(restored[item.target] == item.bytes) << item.target;

  // Another client reads the restored HTML as it was.
  const std::string out = desktop.scratch().root() + "/xclip.out";
  const pid_t xclip =
      Spawn({"xclip", "-selection", "clipboard", "-t", "text/html", "-o"}, out);
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (status < 0 && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    status = WaitExit(xclip, 5ms);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out), html);
}

TEST(DesktopClipboardTest, AnEmptySaveLeavesTheClipboardWithoutOwner) {
  Desktop desktop(false);
  DesktopToolkit toolkit;
  ASSERT_TRUE(toolkit.ready());
  auto suite = OpenSuite();
  const uint64_t start = suite->sequence_number();
  TextApp owner(
      desktop.scratch(),
      {"--clipboard", "UTF8_STRING=" + desktop.scratch().File("t", "copied")},
      "owner");
  ASSERT_TRUE(WaitUntil([&] { return suite->sequence_number() == start + 1; }));
  // The user's clipboard was empty before the application's copy.
  ASSERT_TRUE(restore_clipboard({}));
  EXPECT_TRUE(WaitUntil([&] { return suite->sequence_number() == start + 2; }));
  ClipboardGuard guard = suite->open_clipboard_with_retry();
  EXPECT_TRUE(guard.opened());
  EXPECT_TRUE(guard.targets().empty());
}

TEST(DesktopClipboardTest, TextInWideItemsIsNotTakenForBytes) {
  Desktop desktop(false);
  DesktopToolkit toolkit;
  ASSERT_TRUE(toolkit.ready());
  auto suite = OpenSuite();
  // Our own toolkit offers UTF8_STRING in 16-bit items.
  ASSERT_TRUE(restore_clipboard({{"UTF8_STRING", 16, "abcd"}}));
  const tavelin::testing::LogLines lines;
  std::atomic<bool> done{false};
  ShellResult<std::string> text = std::string();
  std::thread reader([&] {
    ClipboardGuard guard = suite->open_clipboard_with_retry();
    text = suite->read_clipboard_text(guard);
    done = true;
  });
  while (!done)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
  reader.join();
  EXPECT_FALSE(text);
  EXPECT_EQ(lines.With("get_clipboard_data_inner lock data error").size(), 1u);
}

TEST(DesktopClipboardTest, TextTargetsAreReadInTheirOrder) {
  Desktop desktop(false);
  struct Case {
    std::vector<std::pair<std::string, std::string>> targets;
    std::string text;  // "!" for no text
  } cases[] = {
      {{{"STRING", "caf\xE9"},
        {"UTF8_STRING", "first"},
        {"text/html", "<i>h</i>"}},
       "first"},
      {{{"text/html", "<i>h</i>"}, {"TEXT", "t\xC3\xA9"}}, "t\xC3\xA9"},
      {{{"STRING", "caf\xE9"}}, "caf\xC3\xA9"},
      {{{"text/plain;charset=utf-8",
         "a\xFF"
         "b"}},
       "a\xEF\xBF\xBD"
       "b"},
      {{{"text/html", "<p>x &amp; y</p>"}}, "x &amp; y"},
      {{{"text/html", "<p></p>"}}, ""},
      {{{"image/png", "PNG"}}, "!"},
  };
  auto suite = OpenSuite();
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const auto& [target, bytes] : c.targets)
      args.insert(args.end(),
                  {"--clipboard", target + "=" +
                                      desktop.scratch().File(
                                          "c" + std::to_string(n++), bytes)});
    TextApp owner(desktop.scratch(), args, "owner" + std::to_string(n));
    // The earlier owner's end may still be on its way: wait for this one.
    ASSERT_TRUE(WaitUntil([&] {
      return suite->open_clipboard_with_retry().has(c.targets[0].first);
    })) <<
        [&] {
          std::string all;
          ClipboardGuard now = suite->open_clipboard_with_retry();
          for (const std::string& t : now.targets())
            all += t + " ";
          return all;
        }();
    ClipboardGuard guard = suite->open_clipboard_with_retry();
    ShellResult<std::string> text = suite->read_clipboard_text(guard);
    if (c.text == "!") {
      ASSERT_FALSE(text);
      EXPECT_EQ(
          text.error().Display(),
          ShellError::OperationFailed("No text found in clipboard").Display());
    } else {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(text.value(), c.text);
    }
  }
}

TEST(DesktopClipboardTest, ASilentOwnerCostsAtMostTheRetryBudget) {
  Desktop desktop(false);
  tavelin::testing::LogLines lines;
  // An owner that never reads its events.
  Display* silent = XOpenDisplay(nullptr);
  ASSERT_TRUE(silent);
  const Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent),
                                            0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window,
                     CurrentTime);
  XSync(silent, False);
  auto suite = OpenSuite();
  const auto start = std::chrono::steady_clock::now();
  ClipboardGuard guard = suite->open_clipboard_with_retry();
  const auto spent = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(guard.opened());
  EXPECT_GE(spent, 4 * std::chrono::milliseconds(kClipboardAnswerMs) + 250ms);
  EXPECT_LT(spent,
            4 * std::chrono::milliseconds(kClipboardAnswerMs) + 300ms + 400ms);
  EXPECT_EQ(lines.With("Failed to open clipboard").size(), 4u);
  XCloseDisplay(silent);
}

// A CLIPBOARD owner on a thread of its own that answers like a program busy
// when it is first asked: it holds the first request until the next one
// comes (the asker gave up waiting and asked again), then answers both in
// their order, and every later request at once. It offers UTF8_STRING.
class LateFirstOwner {
 public:
  explicit LateFirstOwner(std::string text) : text_(std::move(text)) {
    display_ = XOpenDisplay(nullptr);
    if (!display_)
      return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0,
                                  1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
    owning_ = XGetSelectionOwner(display_, clipboard_) == window_;
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LateFirstOwner() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(write(wake_, &one, sizeof(one)), 8);
      thread_.join();
    }
    if (wake_ >= 0)
      close(wake_);
    if (display_)
      XCloseDisplay(display_);
  }
  LateFirstOwner(const LateFirstOwner&) = delete;
  LateFirstOwner& operator=(const LateFirstOwner&) = delete;

  bool owning() const { return owning_; }
  // How many requests were answered after a later one came.
  int late_answers() const { return late_answers_; }

 private:
  void Serve() {
    bool first = true;
    std::optional<XSelectionRequestEvent> held;
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest)
          continue;
        if (first) {
          first = false;
          held = event.xselectionrequest;
          continue;
        }
        if (held) {
          Answer(*held);
          held.reset();
          ++late_answers_;
        }
        Answer(event.xselectionrequest);
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0},
                       {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents)
        return;
    }
  }

  void Answer(const XSelectionRequestEvent& request) {
    Atom property = request.property;
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32,
                      PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
    } else if (request.target == utf8_) {
      XChangeProperty(display_, request.requestor, property, utf8_, 8,
                      PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()),
                      static_cast<int>(text_.size()));
    } else {
      property = None;
    }
    XEvent notify = {};
    notify.xselection.type = SelectionNotify;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.property = property;
    notify.xselection.time = request.time;
    XSendEvent(display_, request.requestor, False, NoEventMask, &notify);
    XFlush(display_);
  }

  const std::string text_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0;
  bool owning_ = false;
  int wake_ = -1;
  std::atomic<int> late_answers_{0};
  std::thread thread_;
};

// The owner's late answer to the first opening attempt comes while the
// second waits: it is not taken for the second's, nor for any later one's.
// Taken, it would leave every later request one answer behind, reading a
// property the owner has not written yet, and no opening or read of this
// client would succeed again.
TEST(DesktopClipboardTest, AnAnswerTooLateForItsRequestIsNotTakenForALaterOne) {
  Desktop desktop(false);
  tavelin::testing::LogLines lines;
  auto suite = OpenSuite();
  ASSERT_TRUE(suite);
  LateFirstOwner owner("late but right");
  ASSERT_TRUE(owner.owning());
  for (int round = 1; round <= 3; ++round) {
    ClipboardGuard guard = suite->open_clipboard_with_retry();
    ASSERT_TRUE(guard.opened()) << "round " << round;
    EXPECT_EQ(guard.targets(),
              (std::vector<std::string>{"TARGETS", "UTF8_STRING"}))
        << "round " << round;
    ShellResult<std::string> text = suite->read_clipboard_text(guard);
    ASSERT_TRUE(text) << "round " << round << ": " << text.error();
    EXPECT_EQ(text.value(), "late but right") << "round " << round;
  }
  // Only the first attempt went unanswered in time.
  EXPECT_EQ(owner.late_answers(), 1);
  EXPECT_EQ(lines.With("Failed to open clipboard").size(), 1u);
}

TEST(DesktopClipboardTest, AClipboardBeyondTheBoundsIsNotSaved) {
  Desktop desktop(false);
  auto suite = OpenSuite();
  // The bounds scaled down a thousandfold, so that the owner's INCR
  // transfers stay short; the real ones are 32 MiB and 64 MiB.
  EXPECT_EQ(kMaxClipboardTargetBytes, 32u << 20);
  EXPECT_EQ(kMaxClipboardSaveBytes, 64u << 20);
  const ClipboardSaveLimits limits{32u << 10, 64u << 10};
  struct Case {
    std::vector<size_t> sizes;
    bool saved;
  } cases[] = {
      {{32u << 10}, true},         // one target at its bound
      {{(32u << 10) + 1}, false},  // one target above it
      {{30u << 10, 30u << 10}, true},
      {{22u << 10, 22u << 10, 22u << 10}, false},  // together above the save's
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {
        "--clipboard",
        "UTF8_STRING=" + desktop.scratch().File("small", "kept")};
    for (size_t size : c.sizes) {
      const std::string name = "big" + std::to_string(n++);
      args.insert(args.end(),
                  {"--clipboard",
                   "image/x-" + name + "=" +
                       desktop.scratch().File(name, std::string(size, 'x'))});
    }
    TextApp owner(desktop.scratch(), args, "owner" + std::to_string(n));
    const std::string last = "image/x-big" + std::to_string(n - 1);
    ASSERT_TRUE(WaitUntil(
        [&] { return suite->open_clipboard_with_retry().has(last); }, 30s));
    ClipboardGuard guard = suite->open_clipboard_with_retry();
    ASSERT_TRUE(guard.opened());
    ShellResult<std::vector<ClipboardItem>> saved =
        suite->backup_clipboard(guard, limits);
    EXPECT_EQ(saved.ok(), c.saved) << n;
    if (saved) {
      EXPECT_EQ(saved.value().size(), c.sizes.size() + 1);
    } else {
      EXPECT_EQ(saved.error().text(), "copy data error!");
    }
    // Nothing was emptied: the owner still serves its text.
    EXPECT_EQ(suite->read_clipboard_text(guard).value(), "kept");
  }
}

struct WindowCase {
  const char* name;
  bool manager;
};

class DesktopWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(DesktopWindowTest, TitlesRectanglesAndFullScreen) {
  Desktop desktop(GetParam().manager);
  std::string error;
  auto windows = desktop::x11::EwmhWindows::Open("", &error);
  ASSERT_TRUE(windows) << error;
  auto keys = desktop::x11::XTestKeys::Open("", &error);
  ASSERT_TRUE(keys) << error;
  {
    TextApp app(desktop.scratch(),
                {"--title", "Alpha \xC3\xA9", "--transient-title", "x", "--at",
                 "100,80", "--size", "400x200"},
                "app");
    const uint64_t dialog = app.Read("dialog ");
    ASSERT_NE(dialog, 0u);
    EXPECT_EQ(windows->WindowPid(app.window()),
              static_cast<uint32_t>(app.pid()));
    EXPECT_EQ(windows->WindowTitle(app.window()), "Alpha \xC3\xA9");
    EXPECT_EQ(windows->WindowTitle(dialog), "Alpha \xC3\xA9");
    ASSERT_TRUE(keys->Activate(app.window(), 2000));
    EXPECT_TRUE(
        WaitUntil([&] { return windows->ForegroundWindow() == app.window(); }));
    std::optional<desktop::x11::WindowRect> client, frame;
    ASSERT_TRUE(WaitUntil([&] {
      client = windows->ClientRect(app.window());
      return client && client->width == 400 && client->height == 200;
    }));
    frame = windows->FrameRect(app.window());
    ASSERT_TRUE(frame);
    if (GetParam().manager) {
      EXPECT_LT(frame->y, client->y);  // the title bar
      EXPECT_GT(frame->height, client->height);
    } else {
      EXPECT_EQ(*frame, *client);
      EXPECT_EQ(client->x, 100);
      EXPECT_EQ(client->y, 80);
    }
    EXPECT_FALSE(windows->IsFullScreen(app.window()));
  }
  TextApp full(desktop.scratch(), {"--title", "Full", "--fullscreen"}, "full");
  EXPECT_TRUE(WaitUntil([&] { return windows->IsFullScreen(full.window()); }));
}

INSTANTIATE_TEST_SUITE_P(
    Managers,
    DesktopWindowTest,
    ::testing::Values(WindowCase{"WithWindowManager", true},
                      WindowCase{"WithoutWindowManager", false}),
    [](const auto& info) { return info.param.name; });

// The pixel at (x, y) of a PNG data URL, as 0xRRGGBB; the image's side.
uint32_t PixelOf(const std::string& url,
                 int x,
                 int y,
                 int* width,
                 int* height) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.rfind(prefix, 0), 0u);
  gsize size = 0;
  guchar* png = g_base64_decode(url.c_str() + prefix.size(), &size);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  EXPECT_TRUE(gdk_pixbuf_loader_write(loader, png, size, nullptr));
  gdk_pixbuf_loader_close(loader, nullptr);
  g_free(png);
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  uint32_t out = 0;
  if (image) {
    *width = gdk_pixbuf_get_width(image);
    *height = gdk_pixbuf_get_height(image);
    const guchar* p = gdk_pixbuf_get_pixels(image) +
                      y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    out = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
  g_object_unref(loader);
  return out;
}

TEST(DesktopIconTest, WindowIconsBecome32PixelPngs) {
  Desktop desktop(false);
  DesktopToolkit toolkit;
  ASSERT_TRUE(toolkit.ready());
  std::string error;
  auto windows = desktop::x11::EwmhWindows::Open("", &error);
  ASSERT_TRUE(windows) << error;
  // The toolkit's default, as the picker's click interval reads it.
  EXPECT_EQ(double_click_time_ms(), 400u);
  TextApp with_icon(desktop.scratch(), {"--icon"}, "icon");
  TextApp without(desktop.scratch(), {}, "plain");
  ASSERT_TRUE(WaitUntil(
      [&] { return windows->Icon(with_icon.window(), 32).has_value(); }));
  for (const TextApp* app : {&with_icon, &without}) {
    ShellResult<std::string> url =
        window_icon_data_url(*windows, app->window(), "text_app");
    ASSERT_TRUE(url) << url.error();
    int w = 0, h = 0;
    const uint32_t centre = PixelOf(url.value(), 16, 16, &w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    if (app == &with_icon) {
      EXPECT_EQ(centre, 0xFF0000u);  // the 16 x 16 red icon, scaled
    }
  }
}

TEST(DesktopIconTest, IconPropertiesAreReadWithinTheirBounds) {
  struct Case {
    std::vector<unsigned long> data;
    uint32_t width;  // 0: none
  } cases[] = {
      {{}, 0},
      {{2}, 0},
      {{2, 2, 1, 2, 3}, 0},  // one pixel short
      {{1, 1, 0xFF00FF00}, 1},
      {{1, 1, 5, 2, 2, 1, 2, 3, 4}, 2},  // the larger of two below 32
      {{2000, 1, 0}, 0},                 // beyond the largest side
      {{0, 5}, 0},
      {{1, 1, 5, 0xFFFFFFFFFFFFFFFFul, 0xFFFFFFFFFFFFFFFFul},
       1},  // a size that overflows
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto icon = desktop::x11::pick_net_wm_icon(cases[i].data.data(),
                                               cases[i].data.size(), 32);
    EXPECT_EQ(icon ? icon->width : 0u, cases[i].width) << "case " << i;
  }
}

TEST(DesktopCursorTest, TheCursorHasASerialAndAName) {
  Desktop desktop(false);
  std::string error;
  auto cursor = desktop::x11::CursorImage::Open("", &error);
  ASSERT_TRUE(cursor) << error;
  desktop::x11::CursorInfo info;
  EXPECT_TRUE(cursor->Current(&info));
  EXPECT_TRUE(desktop::x11::is_ibeam_cursor_name("xterm"));
  EXPECT_TRUE(desktop::x11::is_ibeam_cursor_name("text"));
  EXPECT_FALSE(desktop::x11::is_ibeam_cursor_name("left_ptr"));
}

}  // namespace
}  // namespace desktop_test
}  // namespace tavelin::text_marker
