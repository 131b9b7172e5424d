#include "screen_capture/screen_capture.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "base/json/json_value.h"
#include "log/shell_log.h"
#include "path/path.h"
#include "screen_capture/png_encoder.h"
#include "screen_capture/x11_desktop.h"
#include "util/thread_name.h"
#include "webshell/app.h"
#include "webshell/command_args.h"
#include "webshell/monitor.h"
#include "window/window_registry.h"
#include "window_builder/page_url.h"

namespace tavelin::screen_capture {

namespace {

using base::json::JsonValue;
using webshell::CommandResponder;
using webshell::Invocation;
using webshell::InvokeResult;

constexpr char kLogFile[] = "screen_capture";
constexpr auto kCursorPollInterval = std::chrono::nanoseconds(16'000'000);

void Log(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}

std::string ThreadId() {
  std::ostringstream id;
  id << "ThreadId(" << std::this_thread::get_id() << ")";
  return id.str();
}

std::string CaptureLabel(size_t index) {
  return kCaptureLabelPrefix + std::to_string(index);
}

// The thread's loop; the stop signal's mutex is held except while waiting.
void CursorEventLoop(webshell::App* app,
                     std::vector<std::string> labels,
                     std::shared_ptr<appstate::StopSignal> signal) {
  util::set_current_thread_name("cursor-event-thread");
  const std::string id = ThreadId();
  Log(log::kInfo, id + " cursor event thread start");
  PointerReader pointer;
  // At most one position waits for the main thread at a time.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  auto shared_labels =
      std::make_shared<const std::vector<std::string>>(std::move(labels));
  std::unique_lock<std::mutex> lock(signal->mutex);
  while (true) {
    int x = 0;
    int y = 0;
    if (pointer.Read(&x, &y) && !pending->exchange(true)) {
      bool posted =
          app->PostToMainThread(FROM_HERE, [app, shared_labels, pending, x, y] {
            pending->store(false);
            focus_capture_window_under_cursor(*app, *shared_labels, x, y);
          });
      if (!posted)
        pending->store(false);
    }
    signal->changed.wait_for(lock, kCursorPollInterval,
                             [&] { return signal->stop; });
    if (signal->stop) {
      Log(log::kInfo, id + " cursor event thread quit by notify ");
      signal->stop = false;
      Log(log::kInfo, id + " cursor event thread stop");
      return;
    }
  }
}

void StopCursorThread(std::thread thread,
                      const std::shared_ptr<appstate::StopSignal>& signal) {
  if (!thread.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(signal->mutex);
    signal->stop = true;
  }
  signal->changed.notify_one();
  thread.join();
}

// The capture window of monitor `index`: opened, or moved back onto its
// monitor, on the capture page.
ShellResult<void> OpenCaptureWindow(webshell::App& app,
                                    size_t index,
                                    const appstate::MonitorRecord& monitor) {
  const std::string label = CaptureLabel(index);
  double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  webshell::Position position{static_cast<int>(std::lround(monitor.x / scale)),
                              static_cast<int>(std::lround(monitor.y / scale))};
  webshell::Size size{static_cast<int>(std::lround(monitor.width / scale)),
                      static_cast<int>(std::lround(monitor.height / scale))};
  const std::string query = "index=" + std::to_string(index);
  if (std::shared_ptr<webshell::Window> window = app.GetWindow(label)) {
    window->SetPosition(position);
    window->SetSize(size);
    navigate_window(*window, kCapturePage, query);
    window->Show();
    return {};
  }
  webshell::WindowOptions options;
  options.title = label;
  options.url = window::content_page_url(build_page_url(kCapturePage, query));
  options.position = position;
  options.size = size;
  options.decorations = false;
  options.resizable = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.focus = false;
  std::string error;
  if (!app.CreateWindow(label, options, &error))
    return ShellError::OperationFailed("create " + label + " failed: " + error);
  window::register_window(label);
  return {};
}

JsonValue CaptureData(const appstate::ScreenCaptureState& state,
                      const std::string& filename) {
  records::ScreenCaptureData data;
  data.windows = state.windows;
  data.labels = state.capture_labels;
  data.state = state.status;
  data.filename = filename;
  std::string text = data.ToJsonText();
  JsonValue json;
  json.ParseFromJson(text, text.size());
  return json;
}

ShellResult<std::string> CaptureToFile(const appstate::MonitorRecord& monitor,
                                       uint32_t index) {
  ShellResult<std::string> path = capture_temp_file_path(index);
  if (!path)
    return path.error();
  ShellResult<std::vector<uint8_t>> image = capture_monitor_image(monitor);
  if (!image)
    return image.error();
  ShellResult<void> written = write_capture_file(image.value(), path.value());
  if (!written)
    return written.error();
  return path;
}

void RemoveCaptureFiles(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ShellResult<std::string> path =
        capture_temp_file_path(static_cast<uint32_t>(i));
    if (path)
      ::unlink(path.value().c_str());
  }
}

InvokeResult Start(webshell::App& app,
                   appstate::AppState& state,
                   const Invocation& invocation,
                   uint32_t on_data) {
  auto locked = state.screen_capture.lock();
  if (!locked) {
    Log(log::kError, "Failed to lock screen_capture in start");
    return InvokeResult::Error("Failed to lock screen_capture");
  }
  appstate::ScreenCaptureState& capture = **locked;
  if (capture.status != appstate::ScreenCaptureState::kIdle) {
    Log(log::kWarn,
        "screen capture busy, status " + std::to_string(capture.status));
    return InvokeResult::Error("busy");
  }
  capture.status = 0;
  auto fail = [&](const ShellError& error) {
    Log(log::kError, "screen capture start failed: " + error.Display());
    RemoveCaptureFiles(capture.monitors.size());
    for (const std::string& label : capture.capture_labels) {
      if (auto window = app.GetWindow(label))
        window->Hide();
    }
    clear_capture_lists(capture);
    capture.status = appstate::ScreenCaptureState::kIdle;
    return InvokeResult::Error(error.Display());
  };
  ShellResult<std::vector<appstate::MonitorRecord>> monitors =
      get_monitor_list();
  if (!monitors)
    return fail(monitors.error());
  ShellResult<std::vector<records::CaptureWindowInfo>> windows =
      get_window_list();
  if (!windows)
    return fail(windows.error());
  capture.monitors = std::move(monitors).value();
  capture.windows = std::move(windows).value();
  std::vector<std::string> files;
  for (size_t i = 0; i < capture.monitors.size(); ++i) {
    ShellResult<std::string> file =
        CaptureToFile(capture.monitors[i], static_cast<uint32_t>(i));
    if (!file)
      return fail(file.error());
    files.push_back(file.value());
    capture.capture_labels.push_back(CaptureLabel(i));
  }
  for (size_t i = 0; i < capture.monitors.size(); ++i) {
    ShellResult<void> opened = OpenCaptureWindow(app, i, capture.monitors[i]);
    if (!opened)
      return fail(opened.error());
  }
  capture.status = 1;
  for (const std::string& file : files) {
    app.CallPageCallback(invocation.webview_label, invocation.page_load,
                         on_data, CaptureData(capture, file));
  }
  locked.reset();
  init_cursor_event(app, state);
  return InvokeResult::Ok();
}

InvokeResult CaptureMonitor(appstate::AppState& state, uint32_t index) {
  auto locked = state.screen_capture.lock();
  if (!locked)
    return InvokeResult::Error("Failed to lock screen_capture");
  appstate::ScreenCaptureState& capture = **locked;
  if (capture.status != 1)
    return InvokeResult::Error("not capturing");
  if (index >= capture.monitors.size())
    return InvokeResult::Error("no monitor " + std::to_string(index));
  ShellResult<std::string> file = CaptureToFile(capture.monitors[index], index);
  if (!file) {
    Log(log::kError, file.error().Display());
    return InvokeResult::Error(file.error().Display());
  }
  return InvokeResult::Ok(JsonValue(file.value()));
}

InvokeResult Finish(webshell::App& app, appstate::AppState& state) {
  {
    auto locked = state.screen_capture.lock();
    if (!locked)
      return InvokeResult::Error("Failed to lock screen_capture");
    appstate::ScreenCaptureState& capture = **locked;
    if (capture.status != 1)
      return InvokeResult::Error("not capturing");
    capture.status = 2;
    for (const std::string& label : capture.capture_labels) {
      std::shared_ptr<webshell::Window> window = app.GetWindow(label);
      if (!window)
        continue;
      navigate_window(*window, kEmptyPage, "");
      window->Hide();
    }
    RemoveCaptureFiles(capture.monitors.size());
    clear_capture_lists(capture);
    capture.status = appstate::ScreenCaptureState::kIdle;
  }
  uninit_cursor_event(state);
  return InvokeResult::Ok();
}

}  // namespace

void register_screen_capture_commands(webshell::App& app,
                                      appstate::AppState& state) {
  webshell::CommandRegistry& commands = app.commands();
  commands.Register("screen_capture_start",
                    webshell::SyncCommand<uint32_t>(
                        {"onData"}, [&app, &state](const Invocation& invocation,
                                                   uint32_t on_data) {
                          return Start(app, state, invocation, on_data);
                        }));
  commands.Register("screen_capture_monitor",
                    webshell::SyncCommand<uint32_t>(
                        {"index"}, [&state](const Invocation&, uint32_t index) {
                          return CaptureMonitor(state, index);
                        }));
  commands.Register(
      "screen_capture_finish",
      webshell::SyncCommand<>({}, [&app, &state](const Invocation&) {
        return Finish(app, state);
      }));
}

void clear_capture_lists(appstate::ScreenCaptureState& state) {
  state.monitors.clear();
  state.windows.clear();
  state.capture_labels.clear();
}

void init_cursor_event(webshell::App& app, appstate::AppState& state) {
  Log(log::kInfo, "init cursor event");
  auto locked = state.screen_capture.lock();
  if (!locked) {
    Log(log::kError, "Failed to lock screen_capture in init_cursor_event");
    return;
  }
  appstate::ScreenCaptureState& capture = **locked;
  // A thread already there would be detached unstopped: it is stopped.
  StopCursorThread(std::move(capture.cursor_thread), capture.stop_signal);
  std::shared_ptr<appstate::StopSignal> signal = capture.stop_signal;
  try {
    capture.cursor_thread =
        std::thread(CursorEventLoop, &app, capture.capture_labels, signal);
  } catch (const std::system_error& error) {
    Log(log::kError,
        std::string("start cursor event thread failed: ") + error.what());
  }
}

void uninit_cursor_event(appstate::AppState& state) {
  Log(log::kInfo, "uninit cursor event");
  std::thread thread;
  std::shared_ptr<appstate::StopSignal> signal;
  {
    auto locked = state.screen_capture.lock();
    if (!locked) {
      Log(log::kError, "Failed to lock screen_capture in uninit_cursor_event");
      return;
    }
    thread = std::move((*locked)->cursor_thread);
    signal = (*locked)->stop_signal;
  }
  StopCursorThread(std::move(thread), signal);
}

ShellResult<std::vector<appstate::MonitorRecord>> get_monitor_list() {
  std::string error;
  std::optional<std::vector<ScreenMonitor>> monitors =
      list_screen_monitors(&error);
  if (!monitors)
    return ShellError::OperationFailed("get monitors failed: " + error);
  if (monitors->empty())
    return ShellError::OperationFailed("get monitors failed: no monitor");
  // The toolkit scales every monitor of an X display alike.
  std::optional<webshell::Monitor> primary = webshell::PrimaryMonitor();
  float scale =
      primary && primary->scale_factor > 0 ? primary->scale_factor : 1.0f;
  std::vector<appstate::MonitorRecord> records;
  for (size_t i = 0; i < monitors->size(); ++i) {
    const ScreenMonitor& monitor = (*monitors)[i];
    appstate::MonitorRecord record;
    record.name = monitor.name;
    record.id = static_cast<uint32_t>(i);
    record.x = monitor.x;
    record.y = monitor.y;
    record.width = static_cast<uint32_t>(std::max(0, monitor.width));
    record.height = static_cast<uint32_t>(std::max(0, monitor.height));
    record.scale_factor = scale;
    record.primary = monitor.primary;
    records.push_back(std::move(record));
  }
  return records;
}

ShellResult<std::vector<records::CaptureWindowInfo>> get_window_list() {
  std::string error;
  std::optional<std::vector<records::CaptureWindowInfo>> windows =
      list_top_level_windows(&error);
  if (!windows)
    return ShellError::OperationFailed("get windows failed: " + error);
  return std::move(*windows);
}

ShellResult<std::vector<uint8_t>> capture_monitor_image(
    const appstate::MonitorRecord& monitor) {
  double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  webshell::Position corner{static_cast<int>(std::lround(monitor.x / scale)),
                            static_cast<int>(std::lround(monitor.y / scale))};
  std::string list_error;
  std::optional<std::vector<ScreenMonitor>> monitors =
      list_screen_monitors(&list_error);
  bool found = monitors && std::any_of(monitors->begin(), monitors->end(),
                                       [&](const ScreenMonitor& m) {
                                         return m.x <= monitor.x &&
                                                monitor.x < m.x + m.width &&
                                                m.y <= monitor.y &&
                                                monitor.y < m.y + m.height;
                                       });
  if (!found) {
    return ShellError::OperationFailed(
        "get monitor failed: no monitor at " + std::to_string(monitor.x) + "," +
        std::to_string(monitor.y) +
        (list_error.empty() ? "" : ", " + list_error));
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(
      root, corner.x, corner.y,
      static_cast<int>(std::lround(monitor.width / scale)),
      static_cast<int>(std::lround(monitor.height / scale)));
  if (!picture)
    return ShellError::OperationFailed("capture image failed: no picture");
  std::string error;
  std::optional<std::vector<uint8_t>> png = encode_png(
      gdk_pixbuf_get_pixels(picture), gdk_pixbuf_get_width(picture),
      gdk_pixbuf_get_height(picture), gdk_pixbuf_get_rowstride(picture),
      gdk_pixbuf_get_n_channels(picture), &error);
  g_object_unref(picture);
  if (!png)
    return ShellError::OperationFailed("capture image failed: " + error);
  return std::move(*png);
}

ShellResult<std::string> capture_temp_file_path(uint32_t index) {
  ShellResult<std::string> temp =
      path::resolve_app_dir(path::AppDirKind::kTemp);
  if (!temp)
    return temp.error();
  return (std::filesystem::path(temp.value()) /
          ("tavelin_screen_" + std::to_string(index) + ".dat"))
      .string();
}

ShellResult<void> write_capture_file(const std::vector<uint8_t>& bytes,
                                     const std::string& path) {
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    Log(log::kError, "open " + path + " failed: " + std::strerror(errno));
    return ShellError::Io();
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid() || ::fchmod(fd, 0600) != 0 ||
      ::ftruncate(fd, 0) != 0) {
    Log(log::kError, "refused capture file " + path);
    ::close(fd);
    return ShellError::Io();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      Log(log::kError, "write " + path + " failed: " + std::strerror(errno));
      ::close(fd);
      return ShellError::Io();
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    return ShellError::Io();
  return {};
}

std::string build_page_url(std::string_view page, std::string_view query) {
  std::string url(page);
  if (!query.empty()) {
    url += "?";
    url += query;
  }
  return url;
}

void navigate_window(webshell::Window& window,
                     std::string_view page,
                     std::string_view query) {
  std::string url = build_page_url(page, query);
  Log(log::kInfo, "navigate to url: " + url);
  window.Navigate(window::content_page_url(url));
}

void focus_capture_window_under_cursor(webshell::App& app,
                                       const std::vector<std::string>& labels,
                                       int32_t x,
                                       int32_t y) {
  // The toolkit is single-threaded: window work from any other thread is
  // refused, not risked.
  if (!app.IsMainThread()) {
    Log(log::kError, "focus_capture_window_under_cursor off the main thread");
    return;
  }
  for (const std::string& label : labels) {
    std::shared_ptr<webshell::Window> window = app.GetWindow(label);
    if (!window || !window->IsAlive())
      continue;
    double scale = window->ScaleFactor();
    webshell::Position position = window->InnerPosition();
    webshell::Size size = window->InnerSize();
    double left = position.x * scale;
    double top = position.y * scale;
    double width = size.width * scale;
    double height = size.height * scale;
    if (left <= x && x <= left + width && top <= y && y <= top + height) {
      if (window->IsFocused())
        return;
      Log(log::kInfo, "window " + label + " set focus");
      window->SetFocus();
      return;
    }
  }
}

}  // namespace tavelin::screen_capture
