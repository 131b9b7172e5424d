// Shared pieces of the core plugins: argument types, targets, the
// unsupported-command answer. Internal to webshell/plugins.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/command_args.h"
#include "webshell/window.h"

namespace webshell {

// {width, height}: non-negative 32-bit integers.
template <>
struct ArgTraits<Size> {
  static constexpr const char* kExpected =
      "an object {width, height} of non-negative integers";
  static bool Decode(const base::json::JsonValue& v, Size* out);
};

// {x, y}: 32-bit integers.
template <>
struct ArgTraits<Position> {
  static constexpr const char* kExpected = "an object {x, y} of integers";
  static bool Decode(const base::json::JsonValue& v, Position* out);
};

// [red, green, blue] or [red, green, blue, alpha], each 0-255.
template <>
struct ArgTraits<Color> {
  static constexpr const char* kExpected =
      "an array [red, green, blue, alpha?] of integers 0-255";
  static bool Decode(const base::json::JsonValue& v, Color* out);
};

namespace plugins {

base::json::JsonValue SizeJson(Size size);
base::json::JsonValue PositionJson(Position position);
const char* ThemeName(Theme theme);

// The window `label` names (window or web-view label), or the invoking
// page's window; null with `error` set when there is none.
std::shared_ptr<Window> TargetWindow(const Invocation& inv,
                                     const std::optional<std::string>& label,
                                     std::string* error);

// Opens the window a page asked for (plugin:window|create,
// plugin:webview|create_webview_window), as a window of the invoking page's
// (Window::opener). Only a label (and a web-view label, when the options
// give one) that the scope values of the grant name is opened: an allow entry
// {"label": L} names L, or every label that starts with L's text before the "*"
// when L ends in one; a deny entry of the same form wins. A page would
// otherwise take the label of a window the application has yet to open, or gets
// again after its window closed, and with it that window's events and the
// grants that go by label. Null with `error` set otherwise.
std::shared_ptr<Window> OpenPageWindow(const Invocation& inv,
                                       const std::string& label,
                                       const WindowOptions& options,
                                       std::string* error);

// A query of the target window: {label?} -> f(window), answered with what f
// returns. Without a label the target is the invoking page's window, or with
// `default_to_webview` its web view (a web view may have a label of its own).
template <typename F>
CommandHandler TargetQuery(F f, bool default_to_webview = false) {
  return SyncCommand<std::optional<std::string>>(
      {"label"}, [f = std::move(f), default_to_webview](
                     const Invocation& inv, std::optional<std::string> label) {
        if (!label && default_to_webview)
          label = inv.webview_label;
        std::string error;
        auto window = TargetWindow(inv, label, &error);
        if (!window)
          return InvokeResult::Error(error);
        return InvokeResult::Ok(f(*window));
      });
}

// Registers `plugin` + each name as a command that rejects with
// "unsupported on this platform: <command>".
void RegisterUnsupported(CommandRegistry& registry,
                         std::string_view plugin,
                         std::initializer_list<const char*> names);

// Registers `handler` as `plugin` + `name` unless the name is taken.
void Add(CommandRegistry& registry,
         std::string_view plugin,
         const char* name,
         CommandHandler handler);

// Per-plugin registration, one per plugin file.
class ResourceTable;
void RegisterWindowPlugin(App& app, std::shared_ptr<ResourceTable> resources);
void RegisterWebviewPlugin(App& app);
void RegisterAppPlugin(App& app,
                       const std::string& name,
                       const std::string& version);
void RegisterPathPlugin(App& app);
void RegisterImagePlugin(App& app, std::shared_ptr<ResourceTable> resources);
void RegisterMenuPlugin(App& app, std::shared_ptr<ResourceTable> resources);
void RegisterTrayPlugin(App& app, std::shared_ptr<ResourceTable> resources);

}  // namespace plugins
}  // namespace webshell
