// The text picker as the shell runs it, on an X server of its own: the
// display's pointer watch feeding the select-text thread, the picker
// manager and its desktop side (accessibility, then the copy stroke), with
// openbox as the window manager and the GTK text application as the other
// program. Only the main-thread tasks are recorded instead of posted, so a
// caller sees every tool bar the picker would show, with its text.
// Used by the release decision cases and by the capture benchmark.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "base/threading/looper_test_util.h"
#include "desktop/x11/cursor_image.h"
#include "desktop/x11/ewmh_window.h"
#include "desktop/x11/selection_client.h"
#include "desktop/x11/xtest_keys.h"
#include "text_marker/mouse_hook.h"
#include "text_marker/picker_config.h"
#include "text_marker/picker_manager.h"
#include "text_marker/picker_manager_impl.h"
#include "text_marker/picker_windows.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

namespace tavelin::text_marker::release_desktop {

using namespace std::chrono_literals;

using base::threading::test::WaitUntil;

// The main-thread work of the picker, kept for the caller.
class ShownBars : public PickerMainTasks {
 public:
  void emit_picker_selection(AppHandle, PickerSelection selection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(std::move(selection));
    changed_.notify_all();
  }
  void emit_pick_in_app(AppHandle, bool, int64_t, uint64_t) override {}
  void emit_note_mouseup(AppHandle, int64_t) override {}
  void apply_hide_rule_at(AppHandle, int32_t, int32_t, bool, bool, uint32_t)
      override {}
  void subscribe_model_config(AppHandle,
                              std::weak_ptr<PickerManagerImpl>) override {}
  void load_app_list(AppHandle, std::weak_ptr<PickerManagerImpl>) override {}
  void unsubscribe_model_config(AppHandle) override {}
  void make_picker_windows(AppHandle) override {}

  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_.size();
  }
  // The tool bar shown after the first `seen` ones, within `limit`
  // (stretched by the build's test time factor).
  std::optional<PickerSelection> wait_after(size_t seen,
                                            std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, base::threading::test::ScaledForBuild(limit),
                           [&] { return shown_.size() > seen; }))
      return std::nullopt;
    return shown_[seen];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PickerSelection> shown_;
};

class MemoryStore : public PickerStore {
 public:
  std::string read(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_[key];
  }
  void save(const std::string& key, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = text;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

struct App {
  uint64_t window = 0;
  pid_t pid = -1;
};

class ReleaseDesktop {
 public:
  // With `accessibility`, a private session bus whose accessibility bus
  // starts on first use; without, the toolkit keeps off the bus and only
  // the copy stroke can read a selection.
  explicit ReleaseDesktop(bool accessibility) {
    root_ = ::util::file::MakeTempDirForTest("release_desktop_");
    server_ = webshell::testing::XvfbServer::Start(&error_, "1280x1024x24");
    if (!server_)
      return;
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    if (accessibility) {
      ::unsetenv("NO_AT_BRIDGE");
      // Given back with the object: later cases must not write into a
      // folder that is gone (they would make it again).
      home_.emplace("HOME", root_);
      runtime_dir_.emplace("XDG_RUNTIME_DIR", root_);
      const std::string address_file = root_ + "/bus.address";
      bus_ = webshell::testing::Spawn(
          {"dbus-daemon", "--session", "--nofork", "--print-address=1",
           // Not the machine's /tmp, where its configuration listens.
           "--address=unix:dir=" + root_},
          address_file);
      std::string address;
      WaitUntil(
          [&] {
            address = webshell::testing::ReadFile(address_file);
            return address.find('\n') != std::string::npos;
          },
          10s);
      if (address.find('\n') == std::string::npos) {
        error_ = "the session bus did not start";
        return;
      }
      address.resize(address.find('\n'));
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    } else {
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    wm_ = webshell::testing::Spawn({"openbox", "--sm-disable"},
                                   root_ + "/openbox.log");
    windows_ = desktop::x11::EwmhWindows::Open("", &error_);
    if (!windows_ ||
        !WaitUntil(
            [&] { return windows_->ManagerSupports("_NET_ACTIVE_WINDOW"); },
            10s)) {
      error_ = "no window manager: " + error_;
      return;
    }
    display_ = XOpenDisplay(nullptr);
    std::optional<PickerWindows::Parts> parts =
        PickerWindows::open_parts("", &error_);
    if (!display_ || !parts)
      return;
    picker_ = PickerWindows::create(std::move(*parts), shown_);
    hook_ = std::make_unique<MouseHook>(make_x11_mouse_device(""));
    PickerManagerEnv env;
    env.emit = [](const std::string&, base::json::JsonValue) {};
    env.process_alive = [](const std::string&, uint32_t) { return true; };
    env.hide_toolbar = [](webshell::App*) -> ShellResult<void> { return {}; };
    env.mouse_hook = hook_.get();
    manager_ = std::make_unique<PickerManager>(
        picker_->impl(), picker_, std::make_unique<MemoryStore>(), env);
    static int shell_app;  // stands for the shell's application handle
    ShellResult<void> started =
        manager_->start(reinterpret_cast<webshell::App*>(&shell_app));
    if (!started) {
      error_ = started.error().Display();
      return;
    }
    started = hook_->start();
    if (!started) {
      error_ = started.error().Display();
      return;
    }
    ready_ = true;
  }
  ~ReleaseDesktop() {
    if (hook_)
      (void)hook_->stop();
    manager_.reset();
    hook_.reset();
    picker_.reset();
    if (display_)
      XCloseDisplay(display_);
    for (pid_t pid : apps_)
      webshell::testing::EndChild(pid, 2s);
    if (wm_ > 0)
      webshell::testing::EndChild(wm_, 2s);
    if (bus_ > 0)
      webshell::testing::EndChild(bus_, 2s);
    windows_.reset();
    server_.reset();
    runtime_dir_.reset();
    home_.reset();
    ::util::file::RemoveTreeForTest(root_);
  }

  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& root() const { return root_; }
  ShownBars& shown() { return *shown_; }
  PickerManager& manager() { return *manager_; }
  PickerManagerImpl& impl() { return *picker_->impl(); }
  PickerWindows& picker() { return *picker_; }
  desktop::x11::EwmhWindows& windows() { return *windows_; }

  // Starts the text application and waits until its window shows.
  App Start(std::vector<std::string> args) {
    const std::string out =
        root_ + "/app" + std::to_string(apps_.size()) + ".log";
    args.insert(args.begin(), TEXT_APP_FILE);
    App app;
    app.pid = webshell::testing::Spawn(std::move(args), out);
    apps_.push_back(app.pid);
    WaitUntil(
        [&] {
          const std::string text = webshell::testing::ReadFile(out);
          const size_t at = text.find("window ");
          if (at == std::string::npos ||
              text.find('\n', at) == std::string::npos)
            return false;
          app.window = std::stoull(text.substr(at + 7));
          return true;
        },
        20s);
    return app;
  }

  // The pointer moves through XTEST as a pointer device moves it (a warp
  // is not followed by an application's drag).
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void Button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  // Press at (x1, y1), move in `steps` to (x2, y2) over `held`, release.
  void Drag(int x1,
            int y1,
            int x2,
            int y2,
            std::chrono::milliseconds held,
            int steps = 6) {
    MoveTo(x1, y1);
    std::this_thread::sleep_for(60ms);
    Button(true);
    for (int step = 1; step <= steps; ++step) {
      std::this_thread::sleep_for(held / steps);
      MoveTo(x1 + (x2 - x1) * step / steps, y1 + (y2 - y1) * step / steps);
    }
    Button(false);
  }
  // `count` clicks at one place, `gap` apart.
  void Clicks(int x, int y, int count, std::chrono::milliseconds gap = 80ms) {
    MoveTo(x, y);
    std::this_thread::sleep_for(60ms);
    for (int i = 0; i < count; ++i) {
      if (i)
        std::this_thread::sleep_for(gap);
      Button(true);
      std::this_thread::sleep_for(20ms);
      Button(false);
    }
  }

 private:
  std::string root_;
  std::optional<::util::ScopedEnvForTest> home_;
  std::optional<::util::ScopedEnvForTest> runtime_dir_;
  std::string error_;
  bool ready_ = false;
  std::unique_ptr<webshell::testing::XvfbServer> server_;
  std::unique_ptr<desktop::x11::EwmhWindows> windows_;
  Display* display_ = nullptr;
  pid_t bus_ = -1;
  pid_t wm_ = -1;
  std::vector<pid_t> apps_;
  std::shared_ptr<ShownBars> shown_ = std::make_shared<ShownBars>();
  std::shared_ptr<PickerWindows> picker_;
  std::unique_ptr<MouseHook> hook_;
  std::unique_ptr<PickerManager> manager_;
};

}  // namespace tavelin::text_marker::release_desktop
