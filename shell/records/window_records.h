// The JSON forms of the window-geometry record, the screen-capture answer
// and the text picker's foreground-application records. Written compact,
// members in their order; floats that are not finite are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace tavelin::records {

// The saved geometry of a window.
struct GeometryWindowInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  double scale = 1.0;

  // An object with the five members in any order (others ignored), or an
  // array of the five values in the order width, height, x, y, scale; the
  // whole text, white space around it allowed. None with `error` set:
  // "missing field `scale`", "invalid length 4, expected 5 elements",
  // "invalid type for `x`", "invalid JSON".
  static std::optional<GeometryWindowInfo> FromText(std::string_view text,
                                                    std::string* error);
  std::string ToJsonText() const;
  friend bool operator==(const GeometryWindowInfo&,
                         const GeometryWindowInfo&) = default;
};

struct CaptureWindowInfo {
  uint32_t id = 0;
  std::string app_name;
  std::string title;
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_maximized = false;
  base::json::JsonValue ToJson() const;
};

struct ScreenCaptureData {
  std::vector<CaptureWindowInfo> windows;
  std::vector<std::string> labels;
  uint8_t state = 0;
  std::string filename;
  std::string ToJsonText() const;
};

struct Rect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  base::json::JsonValue ToJson() const;
  // Rect { left: 1.0, top: 2.0, width: 3.0, height: 4.0 }
  std::string Debug() const;
};

struct PickerWindowInfo {
  Rect win_rect;
  Rect client_rect;
  int64_t hwnd = 0;
  Rect window_frame;
  std::string win_name;
  base::json::JsonValue ToJson() const;
};

struct AppInfo {
  std::string app_name;
  std::string process_name;
  uint32_t process_id = 0;
  bool is_full_screen = false;
  std::string icon_file_path;
  std::string icon_base64;
  PickerWindowInfo win_info;
  std::string ToJsonText() const;
};

}  // namespace tavelin::records
