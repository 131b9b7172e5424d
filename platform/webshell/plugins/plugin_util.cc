/*
 * Turns JSON command arguments into geometry and colour values and back, and finds or opens the
 * window that a command acts on. The decoders write their output only once the whole value has
 * been checked, so a failed decode leaves the caller's value as it was. Opening a window for a
 * page first checks each label against the grant's allow and deny scopes, then hands over to the
 * app. The registration helpers build the full command name from a plugin prefix and a short name.
 */
#include "webshell/plugins/plugin_util.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell {

bool ArgTraits<Size>::Decode(const base::json::JsonValue& v, Size* out) {
  if (!v.IsObject() || !v.Contain("width") || !v.Contain("height"))
    return false;
  int32_t w = 0, h = 0;
  if (!internal::DecodeInteger(v["width"], &w) ||
      !internal::DecodeInteger(v["height"], &h) || w < 0 || h < 0)
    return false;
  *out = Size{w, h};
  return true;
}

bool ArgTraits<Position>::Decode(const base::json::JsonValue& v,
                                 Position* out) {
  if (!v.IsObject() || !v.Contain("x") || !v.Contain("y"))
    return false;
  int32_t x = 0, y = 0;
  if (!internal::DecodeInteger(v["x"], &x) ||
      !internal::DecodeInteger(v["y"], &y))
    return false;
  *out = Position{x, y};
  return true;
}

bool ArgTraits<Color>::Decode(const base::json::JsonValue& v, Color* out) {
  if (!v.IsArray() || (v.Size() != 3 && v.Size() != 4))
    return false;
  // Alpha starts at 255, so a three-element array is opaque: [10, 20, 30] gives {10, 20, 30, 255}.
  uint8_t channels[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < v.Size(); ++i) {
    uint32_t c = 0;
    // The range check comes before the narrowing cast, which would otherwise turn 256 into 0.
    if (!internal::DecodeInteger(v[i], &c) || c > 255)
      return false;
    channels[i] = static_cast<uint8_t>(c);
  }
  *out = Color{channels[0], channels[1], channels[2], channels[3]};
  return true;
}

namespace plugins {

using base::json::JsonValue;

JsonValue SizeJson(Size size) {
  JsonValue out(base::json::kJsonObject);
  out.SetJsonObject("width", JsonValue(size.width));
  out.SetJsonObject("height", JsonValue(size.height));
  return out;
}

JsonValue PositionJson(Position position) {
  JsonValue out(base::json::kJsonObject);
  out.SetJsonObject("x", JsonValue(position.x));
  out.SetJsonObject("y", JsonValue(position.y));
  return out;
}

const char* ThemeName(Theme theme) {
  return theme == Theme::kDark ? "dark" : "light";
}

namespace {

// True when some entry's "label" matches, exactly or by a trailing "*". A scope that is not an
// array names nothing, so as an allow scope it refuses and as a deny scope it does not object.
bool ScopeNamesLabel(const base::json::JsonValue& scope,
                     const std::string& label) {
  if (!scope.IsArray())
    return false;
  for (size_t i = 0; i < scope.Size(); ++i) {
    const base::json::JsonValue& entry = scope[i];
    if (!entry.IsObject() || !entry["label"].IsString())
      continue;
    const std::string text = entry["label"].AsString();
    std::string_view pattern = text;
    if (!pattern.empty() && pattern.back() == '*') {
      pattern.remove_suffix(1);
      // The "*" must stand for at least one character: "doc-*" names "doc-1" but not "doc-", and a
      // bare "*" names every label but the empty one.
      if (label.size() > pattern.size() && label.starts_with(pattern))
        return true;
    } else if (label == pattern) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<Window> OpenPageWindow(const Invocation& inv,
                                       const std::string& label,
                                       const WindowOptions& options,
                                       std::string* error) {
  // The web view's label finds the window as its own label does.
  std::vector<std::string> labels = {label};
  if (!options.webview_label.empty())
    labels.push_back(options.webview_label);
  // Both labels have to pass before anything is created; one refusal refuses the window.
  for (const std::string& named : labels) {
    if (!ScopeNamesLabel(inv.scope_allow, named) ||
        ScopeNamesLabel(inv.scope_deny, named)) {
      if (error)
        *error = "no grant to open a window labelled \"" + named + "\"";
      return nullptr;
    }
  }
  return inv.app->CreatePageWindow(inv.window_label, label, options, error);
}

std::shared_ptr<Window> TargetWindow(const Invocation& inv,
                                     const std::optional<std::string>& label,
                                     std::string* error) {
  // Only an absent label falls back to the invoking page's window; an empty string that was given
  // is looked up as it stands.
  const std::string& name = label ? *label : inv.window_label;
  std::shared_ptr<Window> window = inv.app ? inv.app->GetWindow(name) : nullptr;
  // A window that is still found but no longer alive counts as missing. `error` must not be null
  // here, unlike in OpenPageWindow.
  if (!window || !window->IsAlive()) {
    *error = "window not found: " + name;
    return nullptr;
  }
  return window;
}

void Add(CommandRegistry& registry,
         std::string_view plugin,
         const char* name,
         CommandHandler handler) {
  // The prefix carries its own separator, as in "plugin:prevent-default|" + "pointer".
  registry.Register(std::string(plugin) + name, std::move(handler));
}

void RegisterUnsupported(CommandRegistry& registry,
                         std::string_view plugin,
                         std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // The handler captures nothing and takes the command's name from the invocation, so one body
    // serves every name.
    Add(registry, plugin, name, [](const Invocation& inv, CommandResponder r) {
      r.Reject("unsupported on this platform: " + inv.command);
    });
  }
}

}  // namespace plugins
}  // namespace webshell
