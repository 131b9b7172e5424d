// The monitors of the display and the mouse pointer, in the toolkit's
// logical pixels as window positions are (multiply by `scale_factor` for
// device pixels). Main thread, with an App made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "webshell/window.h"

namespace webshell {

struct Monitor {
  // The monitor's model name; empty when the display names none.
  std::string name;
  Position position;
  Size size;
  // The usable area without panels and docks.
  Position work_area_position;
  Size work_area_size;
  double scale_factor = 1.0;
  bool primary = false;
};

// In the display's order.
std::vector<Monitor> Monitors();
// The monitor that holds `point`; none when it lies outside every monitor.
std::optional<Monitor> MonitorAt(Position point);
// The primary monitor, else the first; none without monitors.
std::optional<Monitor> PrimaryMonitor();
// Where the pointer is on the screen; none without a pointer device.
std::optional<Position> PointerPosition();

}  // namespace webshell
