// Where the tool bar and the note window go next to a selection: the
// tool bar above or below the release point (or the selection's
// rectangle), the note window on the tool bar's edge, both kept inside the
// monitor that holds them. The arithmetic over physical pixels; the window
// calls that apply it come with the text marker's windows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bridge/shell_error.h"
#include "text_marker/mod.h"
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
// Where the note window goes beside the tool bar at `bar_position`. A
// window whose geometry could not be read is absent (answer 0, unplaced).
NotePlacement note_position(const Point& bar_position,
                            bool above,
                            const std::optional<WindowGeometry>& bar,
                            const std::optional<WindowGeometry>& note,
                            const MonitorAt& monitor_at);

// Edges included.
bool point_in_window(const WindowGeometry& window, const Point& point);

}  // namespace tavelin::text_marker

namespace webshell {
class Window;
}  // namespace webshell

namespace tavelin::text_marker {

inline constexpr char kNoteLabel[] = "select-text-note";
inline constexpr char kSystemMenuPrefix[] = "system-menu";

// The window side of the placement. Main thread only: the windows are the
// framework's, and their calls belong to the main loop.

// The note window's pin state as its page last reported it ("fixed" pins
// it); without a reader the note counts as not pinned.
void set_note_ui_state_reader(std::function<std::string()> reader);
bool note_window_pinned();

// The monitor holding a physical point, in physical pixels.
std::optional<MonitorGeometry> monitor_at_point(const Point& point);
// A window's outer geometry in physical pixels.
WindowGeometry window_geometry(webshell::Window& window);

// Moves "sysmenu" beside the selection and answers where it went.
ShellResult<Point> place_toolbar(const std::optional<records::Rect>& rect,
                                 const std::optional<Point>& press,
                                 const std::optional<Point>& release);
void show_toolbar(const std::optional<records::Rect>& rect,
                  const std::optional<Point>& press,
                  const std::optional<Point>& release);
void hide_toolbar(bool check_focus);
// 1: the note grows upward, 0: downward, 2: not placed. Without
// `bar_position` the tool bar's own position is used.
int place_note(const std::optional<Point>& bar_position, bool above);
void show_note_window(bool activate);
void hide_note_window(bool force, bool keep_native, bool check_focus);
void hide_system_menu_windows();
bool point_on_system_menu(const Point& point);
bool point_on_toolbar(const Point& point);
bool point_on_note(const Point& point);
bool note_window_visible();
bool toolbar_visible();

}  // namespace tavelin::text_marker
