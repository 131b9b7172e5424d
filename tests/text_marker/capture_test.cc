// The clipboard road of a capture against a real X server (Xvfb with
// openbox) and the GTK text application: what it saves, whom it sends the
// stroke to, and how a stop ends its waits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/threading/looper_test_util.h"
#include "desktop/x11/cursor_image.h"
#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/selection_client.h"
#include "desktop/x11/xtest_keys.h"
#include "text_marker/keyboard_listener.h"
#include "text_marker/mouse_hook.h"
#include "text_marker/picker_manager_impl.h"
#include "text_marker/picker_windows.h"
#include "util/core_test_support.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

namespace tavelin::text_marker {
namespace capture_test {
namespace {

using namespace std::chrono_literals;
using webshell::testing::EndChild;
using webshell::testing::ReadFile;
using webshell::testing::Spawn;

using base::threading::test::WaitUntil;

// An X server with openbox, the text application and the road's parts.
class CaptureDesktop {
 public:
  CaptureDesktop() {
    // In the run's temporary folder (TMPDIR), not the machine's.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "capture_road_XXXXXX")
            .string();
    root_ = mkdtemp(pattern.data());
    std::string error;
    server_ = webshell::testing::XvfbServer::Start(&error, "1280x1024x24");
    EXPECT_TRUE(server_) << error;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    wm_ = Spawn({"openbox", "--sm-disable"}, root_ + "/openbox.log");
    windows_ = desktop::x11::EwmhWindows::Open("", &error);
    EXPECT_TRUE(windows_ && WaitUntil([&] {
                  return windows_->ManagerSupports("_NET_ACTIVE_WINDOW");
                }));
    keys_ = desktop::x11::XTestKeys::Open("", &error);
    EXPECT_TRUE(keys_) << error;
    suite_ = std::make_unique<ClipboardSuite>(
        desktop::x11::SelectionClient::Open("", &error));
  }
  ~CaptureDesktop() {
    for (pid_t pid : apps_)
      EndChild(pid, 2s);
    if (wm_ > 0)
      EndChild(wm_, 2s);
    std::filesystem::remove_all(root_);
  }
  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Starts the text application; its window and pid.
  std::pair<uint64_t, pid_t> App(std::vector<std::string> args,
                                 const std::string& name) {
    const std::string out = root_ + "/" + name + ".log";
    args.insert(args.begin(), TEXT_APP_FILE);
    const pid_t pid = Spawn(std::move(args), out);
    apps_.push_back(pid);
    uint64_t window = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string text = ReadFile(out);
          const size_t at = text.find("window ");
          if (at == std::string::npos ||
              text.find('\n', at) == std::string::npos)
            return false;
          window = std::stoull(text.substr(at + 7));
          return true;
        },
        20s));
    return {window, pid};
  }
  ClipboardRoadParts Parts() {
    ClipboardRoadParts parts;
    parts.suite = suite_.get();
    parts.keys = keys_.get();
    parts.windows = windows_.get();
    parts.waits = &waits;
    parts.restore = [this](std::vector<ClipboardItem> items) {
      std::lock_guard<std::mutex> lock(mutex);
      restores.push_back(std::move(items));
      return ShellResult<void>();
    };
    return parts;
  }
  ClipboardSuite& suite() { return *suite_; }
  const std::string& root() const { return root_; }
  // The PRIMARY selection as another program reads it (empty when no
  // program holds it).
  std::string Primary() {
    const std::string out = root_ + "/primary.txt";
    const pid_t pid = Spawn({"xclip", "-selection", "primary", "-o"}, out);
    return webshell::testing::WaitExit(pid, 10s) == 0 ? ReadFile(out) : "";
  }
  // Runs a tool to its end; its exit status.
  int Tool(std::vector<std::string> args) {
    const pid_t pid = Spawn(std::move(args), root_ + "/tool.log");
    return webshell::testing::WaitExit(pid, 10s);
  }

  CaptureWaits waits;
  std::mutex mutex;
  std::vector<std::vector<ClipboardItem>> restores;

 private:
  std::string root_;
  std::unique_ptr<webshell::testing::XvfbServer> server_;
  std::unique_ptr<desktop::x11::EwmhWindows> windows_;
  std::unique_ptr<desktop::x11::XTestKeys> keys_;
  std::unique_ptr<ClipboardSuite> suite_;
  std::vector<pid_t> apps_;
  pid_t wm_ = -1;
};

std::map<std::string, std::string> ByTarget(
    const std::vector<ClipboardItem>& items) {
  std::map<std::string, std::string> out;
  for (const ClipboardItem& item : items)
    out[item.target] = item.bytes;
  return out;
}

TEST(CaptureRoadTest, SavesTheUsersClipboardWholeAndReadsTheSelection) {
  CaptureDesktop desktop;
  const std::string text = "caf\xC3\xA9 au lait";
  const std::string html = "<b>caf\xC3\xA9</b> au lait";
  std::string png(4096, '\0');
  for (size_t i = 0; i < png.size(); ++i)
    png[i] = static_cast<char>(i * 7);
  const uint64_t start = desktop.suite().sequence_number();
  desktop.App({"--title", "Owner", "--clipboard",
               "UTF8_STRING=" + desktop.File("t", text), "--clipboard",
               "text/html=" + desktop.File("h", html), "--clipboard",
               "image/png=" + desktop.File("p", png)},
              "owner");
  ASSERT_TRUE(
      WaitUntil([&] { return desktop.suite().sequence_number() > start; }));
  auto [window, pid] =
      desktop.App({"--title", "Alpha", "--select", "4:9"}, "alpha");

  for (bool c_key : {true, false}) {
    SCOPED_TRACE(c_key ? "Ctrl+C" : "Ctrl+Insert");
    desktop.restores.clear();
    ClipboardRoadOutcome outcome = clipboard_road(
        desktop.Parts(), {window, static_cast<uint32_t>(pid), c_key});
    EXPECT_EQ(outcome.text, "quick");
    EXPECT_FALSE(outcome.copy.empty());
    ASSERT_EQ(desktop.restores.size(), 1u);
    if (c_key) {
      std::map<std::string, std::string> saved = ByTarget(desktop.restores[0]);
      EXPECT_EQ(saved["UTF8_STRING"], text);
      EXPECT_EQ(saved["text/html"], html);
      EXPECT_TRUE(saved["image/png"] == png);
    }
  }
}

TEST(CaptureRoadTest, AWindowThatIsNotThePressedProgramsGetsNoStroke) {
  CaptureDesktop desktop;
  auto [window, pid] =
      desktop.App({"--title", "Alpha", "--select", "4:9"}, "alpha");
  const uint64_t before = desktop.suite().sequence_number();
  ClipboardRoadOutcome outcome = clipboard_road(
      desktop.Parts(), {window, static_cast<uint32_t>(pid) + 1, true});
  EXPECT_TRUE(outcome.text.empty());
  EXPECT_TRUE(desktop.restores.empty());
  // A key of the user's after the road's end: Shift+Right changes the
  // selection, and the application takes PRIMARY for it as it handles the
  // key. Once another program reads PRIMARY, the application has handled
  // every key that came before, a copy stroke of the road's too; the
  // road's own emptying is done by the time it returns.
  ASSERT_TRUE(desktop.Primary().empty());
  ASSERT_EQ(desktop.Tool({"xdotool", "key", "shift+Right"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return !desktop.Primary().empty(); }));
  EXPECT_EQ(desktop.suite().sequence_number(), before);  // never emptied
}

TEST(CaptureRoadTest, AStopEndsTheCopyWaitAtOnceAndStillRestores) {
  CaptureDesktop desktop;
  // Nothing selected: the copy never changes the clipboard.
  auto [window, pid] = desktop.App({"--title", "Blank"}, "blank");
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "left to time out");
    desktop.restores.clear();
    desktop.waits.resume();
    std::chrono::steady_clock::time_point stopped_at;
    std::chrono::steady_clock::time_point ended_at;
    std::thread road([&] {
      ClipboardRoadOutcome outcome = clipboard_road(
          desktop.Parts(), {window, static_cast<uint32_t>(pid), true});
      ended_at = std::chrono::steady_clock::now();
      EXPECT_TRUE(outcome.text.empty());
    });
    const auto began = std::chrono::steady_clock::now();
    if (stop) {
      std::this_thread::sleep_for(300ms);
      stopped_at = std::chrono::steady_clock::now();
      desktop.waits.stop();
    }
    road.join();
    if (stop)
      EXPECT_LT(ended_at - stopped_at, 50ms);
    else
      EXPECT_GE(ended_at - began, 2 * 780ms);
    EXPECT_EQ(desktop.restores.size(), 1u);
  }
}

class NoTasks : public PickerMainTasks {
 public:
  void emit_picker_selection(AppHandle, PickerSelection) override {}
  void emit_pick_in_app(AppHandle, bool, int64_t, uint64_t) override {}
  void emit_note_mouseup(AppHandle, int64_t) override {}
  void apply_hide_rule_at(AppHandle, int32_t, int32_t, bool, bool, uint32_t)
      override {}
  void subscribe_model_config(AppHandle,
                              std::weak_ptr<PickerManagerImpl>) override {}
  void load_app_list(AppHandle, std::weak_ptr<PickerManagerImpl>) override {}
  void unsubscribe_model_config(AppHandle) override {}
  void make_picker_windows(AppHandle) override {}
};

struct WindowsFixture {
  WindowsFixture() {
    std::string error;
    std::optional<PickerWindows::Parts> parts =
        PickerWindows::open_parts("", &error);
    EXPECT_TRUE(parts) << error;
    parts->restore = [this](std::vector<ClipboardItem> items) {
      if (fail_restore)
        return ShellResult<void>(ShellError::OperationFailed("taken"));
      restores.push_back(std::move(items));
      return ShellResult<void>();
    };
    picker =
        PickerWindows::create(std::move(*parts), std::make_shared<NoTasks>());
  }
  // A round pressed in `window` of `pid`, as the mouse road records it.
  void PressIn(uint64_t window, pid_t pid) {
    auto data = picker->impl()->picker_data().lock();
    ASSERT_TRUE(data);
    (*data)->prepare();
    PickRecord& press = (*data)->record(PickKind::kPress);
    press.app.app_name = "text_app";
    press.app.process_name = "text_app";
    press.app.process_id = static_cast<uint32_t>(pid);
    press.app.win_info.hwnd = static_cast<int64_t>(window);
    (*data)->record(PickKind::kRelease).app = press.app;
  }
  SelectedTextResult Capture() {
    SelectedTextRequest request;
    request.text_cursor = true;
    request.use_automation = false;
    return picker->get_selected_text(request);
  }
  std::vector<std::vector<ClipboardItem>> restores;
  bool fail_restore = false;
  std::shared_ptr<PickerWindows> picker;
};

TEST(PickerWindowsTest, EveryCopyOffersTheSavedTargetsAgain) {
  CaptureDesktop desktop;
  auto [window, pid] =
      desktop.App({"--title", "Alpha", "--select", "4:9"}, "alpha");
  WindowsFixture f;
  f.PressIn(window, pid);
  SelectedTextResult result = f.Capture();
  EXPECT_EQ(result.text, "quick");
  EXPECT_EQ(result.method, GetTextMethod::kClipboard);
  EXPECT_EQ(result.status, GetTextStatus::kSuccess);
  ASSERT_EQ(f.restores.size(), 1u);  // the user's clipboard put back
  for (int n = 0; n < 2; ++n) {
    ShellResult<bool> copied = f.picker->send_copy_action();
    ASSERT_TRUE(copied) << copied.error();
  }
  ASSERT_EQ(f.restores.size(), 3u);
  EXPECT_FALSE(f.restores[1].empty());
  EXPECT_EQ(f.restores[1], f.restores[2]);
  EXPECT_EQ(ByTarget(f.restores[2])["UTF8_STRING"], "quick");
}

TEST(PickerWindowsTest, CtrlHeldAtTheStartAbortsWithoutTouchingTheClipboard) {
  CaptureDesktop desktop;
  auto [window, pid] =
      desktop.App({"--title", "Alpha", "--select", "4:9"}, "alpha");
  WindowsFixture f;
  f.PressIn(window, pid);
  const uint64_t before = desktop.suite().sequence_number();
  const pid_t down =
      Spawn({"xdotool", "keydown", "ctrl"}, desktop.root() + "/xdotool.log");
  ASSERT_EQ(webshell::testing::WaitExit(down, 5s), 0);
  SelectedTextResult result = f.Capture();
  const pid_t up =
      Spawn({"xdotool", "keyup", "ctrl"}, desktop.root() + "/xdotool.log");
  EXPECT_EQ(webshell::testing::WaitExit(up, 5s), 0);
  EXPECT_TRUE(result.text.empty());
  EXPECT_FALSE(result.method.has_value());
  EXPECT_EQ(result.status, GetTextStatus::kAbort);
  EXPECT_TRUE(f.restores.empty());
  EXPECT_EQ(desktop.suite().sequence_number(), before);
}

TEST(CaptureRoadTest, FailuresAreLoggedInTheirOwnWords) {
  CaptureDesktop desktop;
  auto [window, pid] =
      desktop.App({"--title", "Alpha", "--select", "4:9"}, "alpha");
  {
    // A clipboard that cannot be taken back is reported, not passed over.
    tavelin::testing::LogLines lines;
    ClipboardRoadParts parts = desktop.Parts();
    parts.restore = [](std::vector<ClipboardItem>) {
      return ShellResult<void>(ShellError::OperationFailed(
          clipboard_error_text(ClipboardError::kOpenClipboardError)));
    };
    ClipboardRoadOutcome outcome =
        clipboard_road(parts, {window, static_cast<uint32_t>(pid), true});
    EXPECT_EQ(outcome.text, "quick");
    EXPECT_EQ(lines.With("restore clipboard param: true, true").size(), 1u);
    EXPECT_EQ(lines
                  .With("5 Failed to restore clipboard: Failed to open "
                        "clipboard")
                  .size(),
              1u);
  }
  {
    // The user's Ctrl at the start: the abort says so in words.
    tavelin::testing::LogLines lines;
    ASSERT_EQ(desktop.Tool({"xdotool", "keydown", "ctrl"}), 0);
    ClipboardRoadOutcome outcome = clipboard_road(
        desktop.Parts(), {window, static_cast<uint32_t>(pid), true});
    ASSERT_EQ(desktop.Tool({"xdotool", "keyup", "ctrl"}), 0);
    EXPECT_TRUE(outcome.text.empty());
    EXPECT_EQ(
        lines.With("Failed to read clipboard: ctrl pressed, abort").size(), 1u);
  }
}

TEST(CaptureRoadTest, ItemsThatCannotBeOfferedAreLeftOut) {
  tavelin::testing::LogLines lines;
  std::vector<std::vector<ClipboardItem>> written;
  ClipboardRestore write = [&](std::vector<ClipboardItem> items) {
    written.push_back(std::move(items));
    return ShellResult<void>();
  };
  const std::vector<ClipboardItem> items = {
      {"UTF8_STRING", 8, "abc"},        {"", 8, "nameless"},
      {"application/x-odd", 16, "abc"},  // half a 16-bit unit
      {"application/x-bits", 12, "ab"}, {"application/x-longs", 32, "abcdefgh"},
  };
  using picker_windows_internal::write_clipboard_items;
  ASSERT_TRUE(write_clipboard_items(write, items, true, true));
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].size(), 2u);
  EXPECT_EQ(written[0][0].target, "UTF8_STRING");
  EXPECT_EQ(written[0][1].target, "application/x-longs");
  EXPECT_EQ(lines.With("3 handle is null! format: ").size(), 1u);
  EXPECT_EQ(lines
                .With("4 Failed to set clipboard data for format: "
                      "application/x-odd")
                .size(),
            1u);
  EXPECT_EQ(lines
                .With("4 Failed to set clipboard data for format: "
                      "application/x-bits")
                .size(),
            1u);
  // Neither switch: the clipboard is left as it is.
  ASSERT_TRUE(write_clipboard_items(write, items, false, false));
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(lines.With("restore clipboard param: false, false").size(), 1u);
  // Emptying alone: nothing offered.
  ASSERT_TRUE(write_clipboard_items(write, items, true, false));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_TRUE(written[1].empty());
}

TEST(PickerWindowsTest, AFailedWriteOfTheSavedDataFallsBackToTheStroke) {
  CaptureDesktop desktop;
  auto [window, pid] =
      desktop.App({"--title", "Alpha", "--select", "4:9"}, "alpha");
  WindowsFixture f;
  f.PressIn(window, pid);
  ASSERT_EQ(f.Capture().text, "quick");
  {
    auto data = f.picker->impl()->picker_data().lock();
    ASSERT_TRUE(data);
    (*data)->last_selected() = (*data)->rounds().front();
  }
  tavelin::testing::LogLines lines;
  f.fail_restore = true;
  // Nobody owns the clipboard, so the application's copy shows.
  desktop.suite().empty_clipboard();
  ASSERT_TRUE(WaitUntil([&] {
    return !desktop.suite().open_clipboard_with_retry().targets().size();
  }));
  const uint64_t before = desktop.suite().sequence_number();
  ShellResult<bool> copied = f.picker->send_copy_action();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(lines.With("5 write selected data error: ").size(), 1u);
  EXPECT_TRUE(lines.With("do not need recopy").empty());
  // The stroke went to the selection's window, which copied again.
  EXPECT_TRUE(
      WaitUntil([&] { return desktop.suite().sequence_number() != before; }));
}

class StuckDevice : public MouseDevice {
 public:
  ShellResult<void> hook(MouseSink) override { return {}; }
  ShellResult<std::pair<int32_t, int32_t>> position() override {
    return std::pair<int32_t, int32_t>{0, 0};
  }
  ShellResult<void> unhook_all() override {
    return ShellError::OperationFailed("device gone");
  }
};

TEST(PickerWindowsTest, APoisonedKeyboardLockAndAFailedStopAreReported) {
  CaptureDesktop desktop;
  WindowsFixture f;
  KeyboardListener keyboard{std::weak_ptr<KeyEventReceiver>()};
  f.picker->set_keyboard(&keyboard);
  tavelin::testing::LogLines lines;
  f.picker->after_mouse_press();
  EXPECT_TRUE(lines.With("Failed to acquire keyboard listener lock").empty());
  try {
    auto guard = f.picker->keyboard_listener().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  f.picker->after_mouse_press();
  f.picker->start_keyboard_listener();
  f.picker->stop_keyboard_listener();
  f.picker->set_window_shown(true);  // ignored without a line
  EXPECT_EQ(lines.With("3 Failed to acquire keyboard listener lock").size(),
            3u);

  // The thread's stop failing still leaves the keyboard hook removed.
  MouseHook hook(std::make_unique<StuckDevice>());
  EXPECT_TRUE(f.picker->stop(hook));
  EXPECT_EQ(lines.With("5 stop manager failed").size(), 1u);
}

TEST(CaptureRoadTest, WhiteSpaceAroundTheCopyIsDropped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  abc \n", "abc"},
               {"\tabc def\r\n", "abc def"},
               {" \n ", ""},
               {"abc", "abc"}};
  for (const Case& c : cases)
    EXPECT_EQ(trim_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace capture_test
}  // namespace tavelin::text_marker
