#include "text_marker/picker_define.h"

#include <cmath>
#include <limits>

namespace tavelin::text_marker {

namespace {

std::optional<int32_t> ReadI32(const base::json::JsonValue& v) {
  if (!v.IsInteger())
    return std::nullopt;
  const int64_t n = v.AsInteger();
  if (n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(n);
}

std::optional<Point> ReadPoint(const base::json::JsonValue& v) {
  if (!v.IsObject())
    return std::nullopt;
  const auto x = ReadI32(v["x"]);
  const auto y = ReadI32(v["y"]);
  if (!x || !y)
    return std::nullopt;
  return Point{*x, *y};
}

std::optional<records::Rect> ReadRect(const base::json::JsonValue& v) {
  if (!v.IsObject())
    return std::nullopt;
  records::Rect out;
  double* fields[] = {&out.left, &out.top, &out.width, &out.height};
  const char* names[] = {"left", "top", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const auto& member = v[names[i]];
    if (!member.IsInteger() && !member.IsReal())
      return std::nullopt;
    *fields[i] = member.AsReal();
  }
  return out;
}

}  // namespace

std::optional<PickerPositionParams> read_position_params(
    const base::json::JsonValue& json) {
  PickerPositionParams out;
  out.press_pos = ReadPoint(json["press_pos"]);
  out.release_pos = ReadPoint(json["release_pos"]);
  out.select_rect = ReadRect(json["select_rect"]);
  const auto& time = json["target_time"];
  out.target_time = time.IsInteger() ? time.AsUInt64() : 0;
  if (!out.press_pos && !out.release_pos && !out.select_rect)
    return std::nullopt;
  return out;
}

base::json::JsonValue point_to_json(const Point& point) {
  base::json::JsonValue out(base::json::kJsonObject);
  out.SetJsonObject("x", point.x);
  out.SetJsonObject("y", point.y);
  return out;
}

std::string point_text(const Point& point) {
  return "(" + std::to_string(point.x) + ", " + std::to_string(point.y) + ")";
}

int32_t saturate_i32(double value) {
  if (std::isnan(value))
    return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t round_i32(double value) {
  return saturate_i32(std::round(value));
}

}  // namespace tavelin::text_marker
