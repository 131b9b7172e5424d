// Where the tool bar and the note window go next to a selection: the
// tool bar above or below the release point (or the selection's
// rectangle), the note window on the tool bar's edge, both kept inside the
// monitor that holds them. The arithmetic over physical pixels; the window
// calls that apply it come with the text marker's windows.
#pragma once

#include <functional>
#include <optional>

#include "bridge/shell_error.h"
#include "text_marker/picker_define.h"

namespace tavelin::text_marker {

using MonitorAt = std::function<std::optional<MonitorGeometry>(Point)>;

// A window's size on a monitor: its outer size made logical with its own
// scale factor and physical with the monitor's, each rounded.
std::pair<uint32_t, uint32_t> size_on_monitor(const WindowGeometry& window,
                                              double monitor_scale);

// The tool bar's position. Errors: "no mouse press pos", "no mouse release
// pos", "failed to get scale factor from point".
ShellResult<Point> toolbar_position(
    const std::optional<records::Rect>& select_rect,
    const std::optional<Point>& press,
    const std::optional<Point>& release,
    const WindowGeometry& bar,
    const MonitorAt& monitor_at);

struct NotePlacement {
  int answer = 2;  // 1: grows upward, 0: downward, 2: not placed
  std::optional<Point> position;
};
// Where the note window goes beside the tool bar at `bar_position`.
NotePlacement note_position(const Point& bar_position,
                            bool above,
                            const WindowGeometry& bar,
                            const WindowGeometry& note,
                            const MonitorAt& monitor_at);

// Edges included.
bool point_in_window(const WindowGeometry& window, const Point& point);

}  // namespace tavelin::text_marker
