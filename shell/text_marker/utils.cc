#include "text_marker/utils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/shell_log.h"
#include "util/emit_util.h"
#include "webshell/monitor.h"
#include "webshell/window.h"
#include "window/windows_manager.h"

namespace tavelin::text_marker {

namespace utils_internal {
namespace {

constexpr char kLogFile[] = "text_marker/utils";

void Info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}

std::string RectText(const std::optional<records::Rect>& rect) {
  return rect ? rect->Debug() : "None";
}

std::string SizeText(uint32_t w, uint32_t h) {
  return "(" + std::to_string(w) + ", " + std::to_string(h) + ")";
}

// The shortest form that reads back the same ("1", "1.25").
std::string FactorText(double value) {
  char buffer[32];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

uint32_t RoundU32(double value) {
  if (!(value > 0))
    return 0;
  const double rounded = std::round(value);
  return rounded >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rounded);
}

// Kept inside the monitor: moved back from the right and bottom, then
// aligned to the left and top.
Point Fit(Point p, uint32_t w, uint32_t h, const MonitorGeometry& m) {
  const int64_t right = int64_t{m.position.x} + m.width;
  const int64_t bottom = int64_t{m.position.y} + m.height;
  int64_t x = p.x, y = p.y;
  if (x + w > right)
    x = right - w;
  x = std::max<int64_t>(x, m.position.x);
  if (y + h > bottom)
    y = bottom - h;
  y = std::max<int64_t>(y, m.position.y);
  return Point{static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

}  // namespace
}  // namespace utils_internal

std::pair<uint32_t, uint32_t> size_on_monitor(const WindowGeometry& window,
                                              double monitor_scale) {
  const double own = window.scale > 0 ? window.scale : 1.0;
  const double logical_w = std::round(window.width / own);
  const double logical_h = std::round(window.height / own);
  return {utils_internal::RoundU32(logical_w * monitor_scale),
          utils_internal::RoundU32(logical_h * monitor_scale)};
}

ShellResult<Point> toolbar_position(
    const std::optional<records::Rect>& select_rect,
    const std::optional<Point>& press,
    const std::optional<Point>& release,
    const WindowGeometry& bar,
    const MonitorAt& monitor_at) {
  if (!press)
    return ShellError::OperationFailed("no mouse press pos");
  if (!release)
    return ShellError::OperationFailed("no mouse release pos");
  utils_internal::Info(
      "window_pos_from_select_text_pos press_pos: " + point_text(*press) +
      ", release_pos: " + point_text(*release) +
      ", rect: " + utils_internal::RectText(select_rect) + " ");
  const std::optional<MonitorGeometry> monitor = monitor_at(*release);
  if (!monitor)
    return ShellError::OperationFailed("failed to get scale factor from point");
  const double s = monitor->scale;
  const auto [w, h] = size_on_monitor(bar, s);
  const bool above = press->y >= release->y;
  utils_internal::Info(std::string("change picker bar pos, above selection: ") +
                       (above ? "true" : "false") + ", out size: (" +
                       std::to_string(w) + ", " + std::to_string(h) + ")");
  int64_t x = int64_t{release->x} - static_cast<int64_t>(w / 2);
  int64_t y = 0;
  if (!select_rect) {
    const int32_t gap = saturate_i32(24 * s);
    y = above ? int64_t{release->y} - h - gap : int64_t{release->y} + gap;
  } else {
    const int32_t t = saturate_i32(select_rect->top);
    const int32_t g = saturate_i32(select_rect->height);
    const int32_t d = saturate_i32(10 * s);
    y = above ? int64_t{t} - (int64_t{h} + d) : int64_t{t} + d + g;
  }
  utils_internal::Info(
      std::string("use mouse pos: ") + (select_rect ? "false" : "true") +
      ", final : " + std::to_string(x) + " " + std::to_string(y));
  const Point wanted{saturate_i32(static_cast<double>(x)),
                     saturate_i32(static_cast<double>(y))};
  // The monitor is asked again where the tool bar lands.
  const std::optional<MonitorGeometry> fit_monitor = monitor_at(*release);
  if (!fit_monitor)
    return ShellError::OperationFailed("failed to get scale factor from point");
  const MonitorGeometry& m = *fit_monitor;
  utils_internal::Info(
      "check_and_fix_window_position, screen pos: " + point_text(m.position) +
      ", screen_size: (" + std::to_string(m.width) + ", " +
      std::to_string(m.height) + "), pos: " + point_text(wanted) +
      ", release pos: " + point_text(*release));
  const auto [fw, fh] = size_on_monitor(bar, m.scale);
  utils_internal::Info("window_size: (" + std::to_string(fw) + ", " +
                       std::to_string(fh) + ")");
  utils_internal::Info(
      "screen_rect: (" + std::to_string(m.position.x) + " " +
      std::to_string(m.position.y) + " " + std::to_string(m.width) + " " +
      std::to_string(m.height) + "), window_position: " + point_text(wanted) +
      ", window_size: " + std::to_string(fw) + " " + std::to_string(fh));
  const Point fitted = utils_internal::Fit(wanted, fw, fh, *fit_monitor);
  utils_internal::Info(
      "adjusted, window_position x:" + std::to_string(fitted.x) +
      ", y:" + std::to_string(fitted.y));
  return fitted;
}

NotePlacement note_position(const Point& bar_position,
                            bool above,
                            const std::optional<WindowGeometry>& bar,
                            const std::optional<WindowGeometry>& note,
                            const MonitorAt& monitor_at) {
  NotePlacement out;
  const std::optional<MonitorGeometry> monitor = monitor_at(bar_position);
  if (!monitor) {
    utils_internal::Info("monitor is None");
    return out;
  }
  if (!bar || !note) {
    utils_internal::Info("Failed to get bar pos");
    out.answer = 0;
    return out;
  }
  const auto [bw, bh] = size_on_monitor(*bar, monitor->scale);
  const auto [nw, nh] = size_on_monitor(*note, monitor->scale);
  utils_internal::Info(
      "bar pos " + point_text(bar_position) +
      ", bar size: " + utils_internal::SizeText(bw, bh) +
      ", screen pos: " + point_text(monitor->position) + ", screren size : " +
      utils_internal::SizeText(monitor->width, monitor->height) +
      ". launchbox size: " + utils_internal::SizeText(nw, nh) +
      ", above: " + (above ? "true" : "false") +
      " , screen scale factor: " + utils_internal::FactorText(monitor->scale) +
      " bar win factor: " + utils_internal::FactorText(bar->scale));
  const int64_t mx = monitor->position.x, my = monitor->position.y;
  int64_t x = bar_position.x;
  if (x + nw > mx + monitor->width)
    x = mx + monitor->width - nw;
  x = std::max(x, mx);
  int64_t y = 0;
  if (above) {
    y = int64_t{bar_position.y} + bh - nh;
    out.answer = y >= my ? 1 : 0;
    y = std::max(y, my);
  } else {
    y = bar_position.y;
    if (int64_t{bar_position.y} + nh > my + monitor->height) {
      y = my + monitor->height - nh;
      out.answer = 1;
    } else {
      out.answer = 0;
    }
  }
  out.position = Point{static_cast<int32_t>(x), static_cast<int32_t>(y)};
  return out;
}

bool point_in_window(const WindowGeometry& w, const Point& p) {
  return int64_t{w.position.x} <= p.x &&
         p.x <= int64_t{w.position.x} + w.width &&
         int64_t{w.position.y} <= p.y &&
         p.y <= int64_t{w.position.y} + w.height;
}

}  // namespace tavelin::text_marker

// --- The window side.

namespace tavelin::text_marker {

namespace utils_internal {
namespace {

std::mutex& ReaderMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
std::function<std::string()>& UiStateReader() {
  static auto* reader = new std::function<std::string()>();
  return *reader;
}

std::shared_ptr<webshell::Window> Find(const char* label) {
  return window::window_by_label(label);
}

std::string PairText(int64_t a, int64_t b) {
  return "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
}

MonitorAt MonitorLookup() {
  return [](Point p) { return monitor_at_point(p); };
}

void SetPhysicalPosition(webshell::Window& window, const Point& point) {
  const double scale = window.ScaleFactor() > 0 ? window.ScaleFactor() : 1.0;
  window.SetPosition(webshell::Position{round_i32(point.x / scale),
                                        round_i32(point.y / scale)});
}

bool InWindow(webshell::Window& window, const Point& p) {
  if (!window.IsVisible())
    return false;
  const WindowGeometry g = window_geometry(window);
  Info("is_position_in_window: pos: " + point_text(p) + ":  phy_pos: " +
       point_text(p) + ", win pos: " + PairText(g.position.x, g.position.y) +
       ", win size: " + PairText(g.width, g.height));
  return point_in_window(g, p);
}

}  // namespace
}  // namespace utils_internal

void set_note_ui_state_reader(std::function<std::string()> reader) {
  std::lock_guard<std::mutex> lock(utils_internal::ReaderMutex());
  utils_internal::UiStateReader() = std::move(reader);
}

bool note_window_pinned() {
  std::function<std::string()> reader;
  {
    std::lock_guard<std::mutex> lock(utils_internal::ReaderMutex());
    reader = utils_internal::UiStateReader();
  }
  return reader && reader() == "fixed";
}

std::optional<MonitorGeometry> monitor_at_point(const Point& point) {
  // Monitors come in logical pixels; the placement works in physical ones.
  for (const webshell::Monitor& monitor : webshell::Monitors()) {
    const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
    MonitorGeometry m;
    m.position = Point{round_i32(monitor.position.x * scale),
                       round_i32(monitor.position.y * scale)};
    m.width = utils_internal::RoundU32(monitor.size.width * scale);
    m.height = utils_internal::RoundU32(monitor.size.height * scale);
    m.scale = scale;
    if (int64_t{m.position.x} <= point.x &&
        point.x < int64_t{m.position.x} + m.width &&
        int64_t{m.position.y} <= point.y &&
        point.y < int64_t{m.position.y} + m.height)
      return m;
  }
  return std::nullopt;
}

WindowGeometry window_geometry(webshell::Window& window) {
  WindowGeometry g;
  g.scale = window.ScaleFactor() > 0 ? window.ScaleFactor() : 1.0;
  const webshell::Position pos = window.OuterPosition();
  const webshell::Size size = window.OuterSize();
  g.position = Point{round_i32(pos.x * g.scale), round_i32(pos.y * g.scale)};
  g.width = utils_internal::RoundU32(size.width * g.scale);
  g.height = utils_internal::RoundU32(size.height * g.scale);
  return g;
}

ShellResult<Point> place_toolbar(const std::optional<records::Rect>& rect,
                                 const std::optional<Point>& press,
                                 const std::optional<Point>& release) {
  std::shared_ptr<webshell::Window> bar = utils_internal::Find(kSysmenuLabel);
  if (!bar)
    return ShellError::OperationFailed(
        "textual_menu_bar_show not get sysmenu window");
  ShellResult<Point> at =
      toolbar_position(rect, press, release, window_geometry(*bar),
                       utils_internal::MonitorLookup());
  if (!at)
    return at;
  utils_internal::SetPhysicalPosition(*bar, at.value());
  return at;
}

void show_toolbar(const std::optional<records::Rect>& rect,
                  const std::optional<Point>& press,
                  const std::optional<Point>& release) {
  ShellResult<Point> at = place_toolbar(rect, press, release);
  if (!at)
    return;
  utils_internal::Info("show_picker_bar_window pos: " + point_text(at.value()));
  std::shared_ptr<webshell::Window> bar = utils_internal::Find(kSysmenuLabel);
  if (!bar)
    return;
  bar->SetSkipTaskbar(true);
  bar->SetAlwaysOnTop(true);
  bar->Show();
  util::emit_to_webview_event(kSysmenuLabel, "bridge_api://window_show");
}

void hide_toolbar(bool check_focus) {
  std::shared_ptr<webshell::Window> bar = utils_internal::Find(kSysmenuLabel);
  if (!bar || !bar->IsVisible())
    return;
  if (check_focus && bar->IsFocused()) {
    utils_internal::Info("picker bar has focus, not hide");
    return;
  }
  bar->SetAlwaysOnTop(false);
  bar->Hide();
  util::emit_to_webview_event(kSysmenuLabel, "bridge_api://window_hide");
}

int place_note(const std::optional<Point>& bar_position, bool above) {
  std::shared_ptr<webshell::Window> note = utils_internal::Find(kNoteLabel);
  if (!note)
    return 2;
  utils_internal::Info(
      "calculate_select_text_note_position: bar win pos: " +
      (bar_position ? point_text(*bar_position) : std::string("None")) +
      " above: " + (above ? "true" : "false"));
  if (note_window_pinned()) {
    utils_internal::Info("picker note window is pinned");
    show_note_window(false);
    return 2;
  }
  std::shared_ptr<webshell::Window> bar = utils_internal::Find(kSysmenuLabel);
  if (!bar || !bar->IsAlive())
    return 2;
  const WindowGeometry bar_geometry = window_geometry(*bar);
  const Point at = bar_position.value_or(bar_geometry.position);
  utils_internal::Info("bar win pos: " + point_text(bar_geometry.position) +
                       ", bar input new pos: " + point_text(at));
  // A window destroyed meanwhile has no size to read.
  auto read = [](webshell::Window& w) -> std::optional<WindowGeometry> {
    if (!w.IsAlive())
      return std::nullopt;
    return window_geometry(w);
  };
  const NotePlacement placed = note_position(at, above, read(*bar), read(*note),
                                             utils_internal::MonitorLookup());
  if (placed.position)
    utils_internal::SetPhysicalPosition(*note, *placed.position);
  return placed.answer;
}

void show_note_window(bool activate) {
  utils_internal::Info(std::string("show picker not widnow : ") +
                       (activate ? "true" : "false"));
  std::shared_ptr<webshell::Window> note = utils_internal::Find(kNoteLabel);
  if (!note)
    return;
  note->SetSkipTaskbar(true);
  note->SetAlwaysOnTop(true);
  note->Show();
  if (activate)
    note->SetFocus();
}

void hide_note_window(bool force, bool /*keep_native*/, bool check_focus) {
  // One toolkit window here: there is no separate native hide to keep.
  if (!force && note_window_pinned()) {
    utils_internal::Info("hide_picker_note_window: pinned");
    return;
  }
  std::shared_ptr<webshell::Window> note = utils_internal::Find(kNoteLabel);
  if (!note)
    return;
  if (check_focus && note->IsFocused())
    return;
  if (!note->IsVisible())
    return;
  note->Hide();
}

void hide_system_menu_windows() {
  std::vector<std::shared_ptr<webshell::Window>> menus;
  for (auto& w : window::webview_windows()) {
    if (w && w->label().rfind(kSystemMenuPrefix, 0) == 0)
      menus.push_back(w);
  }
  utils_internal::Info("wins count: " + std::to_string(menus.size()));
  for (auto& w : menus) {
    if (!w->IsVisible())
      continue;
    utils_internal::Info("win label: " + w->label());
    w->Hide();
  }
}

bool point_on_system_menu(const Point& point) {
  for (auto& w : window::webview_windows()) {
    if (w && w->label().rfind(kSystemMenuPrefix, 0) == 0 &&
        utils_internal::InWindow(*w, point))
      return true;
  }
  return false;
}

bool point_on_toolbar(const Point& point) {
  std::shared_ptr<webshell::Window> bar = utils_internal::Find(kSysmenuLabel);
  return bar && utils_internal::InWindow(*bar, point);
}

bool point_on_note(const Point& point) {
  std::shared_ptr<webshell::Window> note = utils_internal::Find(kNoteLabel);
  return note && utils_internal::InWindow(*note, point);
}

bool toolbar_visible() {
  std::shared_ptr<webshell::Window> bar = utils_internal::Find(kSysmenuLabel);
  return bar && bar->IsVisible();
}

bool note_window_visible() {
  std::shared_ptr<webshell::Window> note = utils_internal::Find(kNoteLabel);
  return note && note->IsVisible();
}

}  // namespace tavelin::text_marker
