#include "text_marker/utils.h"

#include <algorithm>
#include <cmath>

#include "log/shell_log.h"

namespace tavelin::text_marker {

namespace {

constexpr char kLogFile[] = "text_marker/utils";

void Info(const std::string& message) {
  log::shell_log(log::kInfo, kLogFile, message);
}

std::string RectText(const std::optional<records::Rect>& rect) {
  return rect ? rect->Debug() : "None";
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

std::pair<uint32_t, uint32_t> size_on_monitor(const WindowGeometry& window,
                                              double monitor_scale) {
  const double own = window.scale > 0 ? window.scale : 1.0;
  const double logical_w = std::round(window.width / own);
  const double logical_h = std::round(window.height / own);
  return {RoundU32(logical_w * monitor_scale),
          RoundU32(logical_h * monitor_scale)};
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
  Info("window_pos_from_select_text_pos press_pos: " + point_text(*press) +
       ", release_pos: " + point_text(*release) +
       ", rect: " + RectText(select_rect) + " ");
  const std::optional<MonitorGeometry> monitor = monitor_at(*release);
  if (!monitor)
    return ShellError::OperationFailed("failed to get scale factor from point");
  const double s = monitor->scale;
  const auto [w, h] = size_on_monitor(bar, s);
  const bool above = press->y >= release->y;
  Info(std::string("change picker bar pos, above selection: ") +
       (above ? "true" : "false") + ", out size: (" + std::to_string(w) + ", " +
       std::to_string(h) + ")");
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
  Info(std::string("use mouse pos: ") + (select_rect ? "false" : "true") +
       ", final : " + std::to_string(x) + " " + std::to_string(y));
  const Point wanted{saturate_i32(static_cast<double>(x)),
                     saturate_i32(static_cast<double>(y))};
  // The monitor is asked again where the tool bar lands.
  const std::optional<MonitorGeometry> fit_monitor = monitor_at(*release);
  if (!fit_monitor)
    return ShellError::OperationFailed("failed to get scale factor from point");
  const auto [fw, fh] = size_on_monitor(bar, fit_monitor->scale);
  const Point fitted = Fit(wanted, fw, fh, *fit_monitor);
  Info("adjusted, window_position x:" + std::to_string(fitted.x) +
       ", y:" + std::to_string(fitted.y));
  return fitted;
}

NotePlacement note_position(const Point& bar_position,
                            bool above,
                            const WindowGeometry& bar,
                            const WindowGeometry& note,
                            const MonitorAt& monitor_at) {
  NotePlacement out;
  const std::optional<MonitorGeometry> monitor = monitor_at(bar_position);
  if (!monitor) {
    Info("monitor is None");
    return out;
  }
  const auto [bw, bh] = size_on_monitor(bar, monitor->scale);
  const auto [nw, nh] = size_on_monitor(note, monitor->scale);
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
