// The records of the tool bar's and the note window's placement: the
// selection's position parameters as pages send them, and the monitors and
// window geometry the placement reads, all in physical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "records/window_records.h"
#include "text_marker/picker_data.h"

namespace tavelin::text_marker {

struct PickerPositionParams {
  std::optional<Point> press_pos;
  std::optional<Point> release_pos;
  std::optional<records::Rect> select_rect;
  uint64_t target_time = 0;
};

// Absent when none of the three positions can be read; a member that is
// missing or unreadable counts as absent.
std::optional<PickerPositionParams> read_position_params(
    const base::json::JsonValue& json);
base::json::JsonValue point_to_json(const Point& point);
std::string point_text(const Point& point);

struct MonitorGeometry {
  Point position;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

// A window's outer geometry and its own scale factor.
struct WindowGeometry {
  Point position;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

// A float as a signed 32-bit integer: saturating, NaN as 0, truncated.
int32_t saturate_i32(double value);
// Rounded to the nearest, halves away from zero, then saturated.
int32_t round_i32(double value);

}  // namespace tavelin::text_marker
