#include "records/window_records.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tavelin::records {

namespace {

using base::json::JsonValue;

JsonValue Float(double value) {
  return std::isfinite(value) ? JsonValue(value) : JsonValue();
}

// Floats written as "1.0" rather than "1", as the structure notation does.
std::string FloatText(double value) {
  if (!std::isfinite(value))
    return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.17g", value);
  std::string text = buffer;
  // The shortest text that reads back the same.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof(buffer), "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) {
      text = buffer;
      break;
    }
  }
  if (text.find_first_of(".eE") == std::string::npos)
    text += ".0";
  return text;
}

bool ReadUnsigned(const JsonValue& v, uint32_t* out) {
  if (!v.IsInteger())
    return false;
  if (v.GetType() == base::json::kJsonUnsigned)
    return false;  // beyond int64
  const int64_t n = v.AsInteger();
  if (n < 0 || n > std::numeric_limits<uint32_t>::max())
    return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool ReadSigned(const JsonValue& v, int32_t* out) {
  if (!v.IsInteger() || v.GetType() == base::json::kJsonUnsigned)
    return false;
  const int64_t n = v.AsInteger();
  if (n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max())
    return false;
  *out = static_cast<int32_t>(n);
  return true;
}

bool ReadFloat(const JsonValue& v, double* out) {
  if (!v.IsInteger() && !v.IsReal())
    return false;
  *out = v.AsReal();
  return true;
}

}  // namespace

std::optional<GeometryWindowInfo> GeometryWindowInfo::FromText(
    std::string_view text,
    std::string* error) {
  JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != 0) {
    *error = "invalid JSON";
    return std::nullopt;
  }
  const char* names[] = {"width", "height", "x", "y", "scale"};
  const JsonValue* values[5] = {};
  if (json.IsArray()) {
    if (json.Size() != 5) {
      *error = "invalid length " + std::to_string(json.Size()) +
               ", expected 5 elements";
      return std::nullopt;
    }
    for (size_t i = 0; i < 5; ++i)
      values[i] = &json[i];
  } else if (json.IsObject()) {
    for (size_t i = 0; i < 5; ++i) {
      if (!json.Contain(names[i])) {
        *error = std::string("missing field `") + names[i] + "`";
        return std::nullopt;
      }
      values[i] = &json[names[i]];
    }
  } else {
    *error = "invalid type: expected struct WindowInfo";
    return std::nullopt;
  }
  GeometryWindowInfo info;
  size_t bad = 0;
  if (!ReadUnsigned(*values[0], &info.width))
    bad = 0;
  else if (!ReadUnsigned(*values[1], &info.height))
    bad = 1;
  else if (!ReadSigned(*values[2], &info.x))
    bad = 2;
  else if (!ReadSigned(*values[3], &info.y))
    bad = 3;
  else if (!ReadFloat(*values[4], &info.scale))
    bad = 4;
  else
    return info;
  *error = std::string("invalid type for `") + names[bad] + "`";
  return std::nullopt;
}

std::string GeometryWindowInfo::ToJsonText() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("width", width);
  json.SetJsonObject("height", height);
  json.SetJsonObject("x", x);
  json.SetJsonObject("y", y);
  json.SetJsonObject("scale", Float(scale));
  return json.ToCompactString();
}

JsonValue CaptureWindowInfo::ToJson() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("id", id);
  json.SetJsonObject("appName", app_name);
  json.SetJsonObject("title", title);
  json.SetJsonObject("x", x);
  json.SetJsonObject("y", y);
  json.SetJsonObject("z", z);
  json.SetJsonObject("width", width);
  json.SetJsonObject("height", height);
  json.SetJsonObject("isMaximized", is_maximized);
  return json;
}

std::string ScreenCaptureData::ToJsonText() const {
  JsonValue json(base::json::kJsonObject);
  JsonValue list(base::json::kJsonArray);
  for (const CaptureWindowInfo& window : windows)
    list.AddaJsonObject(window.ToJson());
  JsonValue names(base::json::kJsonArray);
  for (const std::string& label : labels)
    names.AddaJsonObject(label);
  json.SetJsonObject("windows", std::move(list));
  json.SetJsonObject("labels", std::move(names));
  json.SetJsonObject("state", static_cast<unsigned>(state));
  json.SetJsonObject("filename", filename);
  return json.ToCompactString();
}

JsonValue Rect::ToJson() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("left", Float(left));
  json.SetJsonObject("top", Float(top));
  json.SetJsonObject("width", Float(width));
  json.SetJsonObject("height", Float(height));
  return json;
}

std::string Rect::Debug() const {
  return "Rect { left: " + FloatText(left) + ", top: " + FloatText(top) +
         ", width: " + FloatText(width) + ", height: " + FloatText(height) +
         " }";
}

JsonValue PickerWindowInfo::ToJson() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("win_rect", win_rect.ToJson());
  json.SetJsonObject("client_rect", client_rect.ToJson());
  json.SetJsonObject("hwnd", static_cast<long long>(hwnd));
  json.SetJsonObject("window_frame", window_frame.ToJson());
  json.SetJsonObject("win_name", win_name);
  return json;
}

std::string AppInfo::ToJsonText() const {
  JsonValue json(base::json::kJsonObject);
  json.SetJsonObject("app_name", app_name);
  json.SetJsonObject("process_name", process_name);
  json.SetJsonObject("process_id", process_id);
  json.SetJsonObject("is_full_screen", is_full_screen);
  json.SetJsonObject("icon_file_path", icon_file_path);
  json.SetJsonObject("icon_base64", icon_base64);
  json.SetJsonObject("win_info", win_info.ToJson());
  return json.ToCompactString();
}

}  // namespace tavelin::records
