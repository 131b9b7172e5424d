/*
 * Asks GDK's default display afresh on each call and copies the answer into plain values, so a
 * returned Monitor does not follow later layout changes. Without a default display the queries
 * give an empty result. The three monitor queries build their results through ToMonitor, which
 * takes the display's primary monitor as well, to set the flag.
 */
#include "webshell/monitor.h"

#include <gtk/gtk.h>

namespace webshell {

namespace {

Monitor ToMonitor(GdkMonitor* monitor, GdkMonitor* primary) {
  Monitor out;
  GdkRectangle geometry{}, workarea{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  const char* model = gdk_monitor_get_model(monitor);
  // GDK may give null for the model, and a std::string must not be assigned from null.
  out.name = model ? model : "";
  out.position = {geometry.x, geometry.y};
  out.size = {geometry.width, geometry.height};
  out.work_area_position = {workarea.x, workarea.y};
  out.work_area_size = {workarea.width, workarea.height};
  out.scale_factor = gdk_monitor_get_scale_factor(monitor);
  // With a null `primary`, as when the display names none, this is false for every monitor.
  out.primary = monitor == primary;
  return out;
}

// The right and bottom edges are outside: an area at x 1920, 1920 wide, holds 1920 to 3839, and
// 3840 falls to a neighbour starting there, so adjoining monitors never both hold a point.
bool Holds(const GdkRectangle& area, Position point) {
  return point.x >= area.x && point.y >= area.y &&
         point.x < area.x + area.width && point.y < area.y + area.height;
}

}  // namespace

std::vector<Monitor> Monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
      out.push_back(ToMonitor(monitor, primary));
  }
  return out;
}

std::optional<Monitor> MonitorAt(Position point) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return std::nullopt;
  // The toolkit answers the nearest monitor for a point outside them all;
  // the caller asked for the one holding the point.
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, point.x, point.y);
  if (!monitor)
    return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  if (!Holds(geometry, point))
    return std::nullopt;
  return ToMonitor(monitor, gdk_display_get_primary_monitor(display));
}

std::optional<Monitor> PrimaryMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (!primary && gdk_display_get_n_monitors(display) > 0)
    primary = gdk_display_get_monitor(display, 0);
  if (!primary)
    return std::nullopt;
  // Asks for the primary again instead of passing the local one, so a first monitor that stands in
  // for a missing primary keeps `primary` false.
  return ToMonitor(primary, gdk_display_get_primary_monitor(display));
}

std::optional<Position> PointerPosition() {
  GdkDisplay* display = gdk_display_get_default();
  // Each step passes null on, so one check covers a missing display, seat or pointer.
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer)
    return std::nullopt;
  Position position;
  gdk_device_get_position(pointer, nullptr, &position.x, &position.y);
  return position;
}

}  // namespace webshell
