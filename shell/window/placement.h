// Saved placement of the shell's windows: the geometry record under
// "window_info_" + label in the per-user store, saved when a window hides
// or goes and put back when a window of that label opens again. Main
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/window_records.h"
#include "webshell/monitor.h"
#include "webshell/window.h"

namespace tavelin::window {

// "window_info_" + label.
std::string placement_key(const std::string& label);

// Whether windows of `label` keep a placement: not the capture windows.
bool keeps_placement(const std::string& label);

// The saved placement of `label`. A value of an earlier version in the
// common store is read once and removed; the per-user value wins over it.
// None when neither holds a readable record.
std::optional<records::GeometryWindowInfo> load_window_placement(
    const std::string& label);
void save_window_placement(const std::string& label,
                           const records::GeometryWindowInfo& info);

// The geometry a window has now: outer position and size in device pixels
// and its scale factor.
records::GeometryWindowInfo window_geometry(const webshell::Window& window);

// Where the saved geometry goes on these monitors, in logical pixels: its
// device pixels divided by the scale it was saved with; a window whose
// top-left corner lies on no monitor is moved to the primary monitor's
// corner (and shrunk to fit it). None without monitors.
struct Placement {
  webshell::Position position;
  webshell::Size size;
  friend bool operator==(const Placement&, const Placement&) = default;
};
std::optional<Placement> fit_to_monitors(
    const records::GeometryWindowInfo& info,
    const std::vector<webshell::Monitor>& monitors);

// Puts the saved placement of `label`, fitted to the monitors, into
// `options` (position and size). Nothing when none was saved.
void apply_saved_placement(const std::string& label,
                           webshell::WindowOptions& options);

// The geometry last seen of each open window: a window's placement is saved
// at its destruction, when it can no longer be asked.
void remember_window_geometry(const webshell::Window& window);
void save_remembered_placement(const std::string& label);
void forget_window_placements();

}  // namespace tavelin::window
