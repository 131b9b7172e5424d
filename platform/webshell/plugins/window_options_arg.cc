/*
 * Turns a JSON object into WindowOptions or refuses it as a whole. Decode fills a local struct and
 * writes `out` only after each known member has passed and the address is allowed. Members left
 * out keep the struct's defaults, and unknown names are ignored.
 */
#include "webshell/plugins/window_options_arg.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace webshell {
namespace {

using base::json::JsonValue;

// Absent and null both succeed and leave `out` untouched, so the default stands.
template <typename T>
bool Member(const JsonValue& v, const char* name, T* out) {
  if (!v.Contain(name) || v[name].IsNull())
    return true;
  return ArgTraits<T>::Decode(v[name], out);
}

// Both or neither: {width: 800} alone fails, as does a negative side, while 0 passes.
bool DimensionPair(const JsonValue& v,
                   const char* w,
                   const char* h,
                   std::optional<Size>* out) {
  if (!v.Contain(w) && !v.Contain(h))
    return true;
  int32_t width = 0, height = 0;
  if (!v.Contain(w) || !v.Contain(h) ||
      !ArgTraits<int32_t>::Decode(v[w], &width) ||
      !ArgTraits<int32_t>::Decode(v[h], &height) || width < 0 || height < 0)
    return false;
  *out = Size{width, height};
  return true;
}

// Local files and script or data addresses would let a page escalate what
// it can read or run; everything else is a page like any other and meets
// the authorizer when it invokes.
bool MayOpen(const std::string& url) {
  // No address given is allowed.
  if (url.empty())
    return true;
  size_t colon = url.find(':');
  // An address needs a scheme, so "page.html" and ":x" are refused.
  if (colon == std::string::npos || colon == 0)
    return false;
  std::string scheme = url.substr(0, colon);
  // Lowercased so that "File:" meets the "file" entry below.
  for (char& c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Refuses " file:", whose leading space would otherwise make it differ from "file".
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
               c == '-' || c == '.';
      }))
    return false;
  return scheme != "file" && scheme != "javascript" && scheme != "data" &&
         scheme != "blob" && scheme != "about" && scheme != "view-source";
}

}  // namespace

bool ArgTraits<WindowOptions>::Decode(const JsonValue& v, WindowOptions* out) {
  if (!v.IsObject())
    return false;
  WindowOptions o;
  std::optional<Size> size;
  int32_t x = 0, y = 0;
  // Null counts as missing, so {x: 10, y: null} is half a position and fails.
  bool has_x = v.Contain("x") && !v["x"].IsNull();
  bool has_y = v.Contain("y") && !v["y"].IsNull();
  if (!Member(v, "title", &o.title) || !Member(v, "url", &o.url) ||
      !Member(v, "webviewLabel", &o.webview_label) ||
      !DimensionPair(v, "width", "height", &size) ||
      !DimensionPair(v, "minWidth", "minHeight", &o.min_size) ||
      !DimensionPair(v, "maxWidth", "maxHeight", &o.max_size) ||
      has_x != has_y || !Member(v, "x", &x) || !Member(v, "y", &y) ||
      !Member(v, "center", &o.center) || !Member(v, "visible", &o.visible) ||
      !Member(v, "decorations", &o.decorations) ||
      !Member(v, "resizable", &o.resizable) ||
      !Member(v, "alwaysOnTop", &o.always_on_top) ||
      !Member(v, "skipTaskbar", &o.skip_taskbar) ||
      !Member(v, "focus", &o.focus) ||
      !Member(v, "transparent", &o.transparent) || !MayOpen(o.url))
    return false;
  if (size)
    o.size = *size;
  if (has_x)
    o.position = Position{x, y};
  *out = std::move(o);
  return true;
}

}  // namespace webshell
