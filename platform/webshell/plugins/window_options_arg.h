// The `options` argument of window creation: an object of camelCase
// members, each optional and type-checked (title, url, webviewLabel, width,
// height, minWidth, minHeight, maxWidth, maxHeight, x, y, center, visible,
// decorations, resizable, alwaysOnTop, skipTaskbar, focus, transparent).
// A page may open http(s) addresses and the application's own schemes, not
// local files or script/data addresses. Internal to webshell/plugins.
#pragma once

#include "base/json/json_value.h"
#include "webshell/command_args.h"
#include "webshell/window.h"

namespace webshell {

template <>
struct ArgTraits<WindowOptions> {
  static constexpr const char* kExpected =
      "an object of window options with members of the right types and an "
      "address a page may open";
  static bool Decode(const base::json::JsonValue& v, WindowOptions* out);
};

}  // namespace webshell
