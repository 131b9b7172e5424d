// core:window — "plugin:window|<command>".
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "webshell/monitor.h"
#include "webshell/plugins/image.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"
#include "webshell/plugins/window_options_arg.h"

namespace webshell::plugins {
namespace {

using base::json::JsonValue;
using OptLabel = std::optional<std::string>;

}  // namespace

namespace window_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:window|";

// A query of the target window: {label?} -> f(window).
template <typename F>
CommandHandler Query(F f) {
  // Leaves the default target at TargetQuery's own choice, where the web view commands ask for the
  // calling web view.
  return TargetQuery(std::move(f));
}

// An action on the target window: {label?} -> f(window), answers null.
template <typename F>
CommandHandler Action(F f) {
  // Built on Query so that finding the window and reporting a missing one stay in one place. The
  // lambda is not mutable, so `f` is called as const and needs a const call operator.
  return Query([f = std::move(f)](Window& w) {
    f(w);
    return JsonValue();
  });
}

// A setter: {label?, value: T} -> f(window, value), answers null.
template <typename T, typename F>
CommandHandler Setter(F f) {
  // The value reaches the lambda already decoded as T, so one of the wrong type never gets as far
  // as the window lookup. Choose an optional T where null is a meaningful value.
  return SyncCommand<OptLabel, T>(
      {"label", "value"},
      [f = std::move(f)](const Invocation& inv, OptLabel label, T value) {
        std::string error;
        // The label is passed on even when empty; choosing a default is left to TargetWindow.
        auto window = TargetWindow(inv, label, &error);
        if (!window)
          return InvokeResult::Error(error);
        f(*window, std::move(value));
        return InvokeResult::Ok();
      });
}

// No monitor becomes null, so callers can pass a lookup's result straight in and the page gets an
// answer, not an error.
JsonValue MonitorJson(const std::optional<Monitor>& monitor) {
  if (!monitor)
    return JsonValue();
  JsonValue out(base::json::kJsonObject);
  // A monitor without a name reports null, not an empty string.
  out.SetJsonObject(
      "name", monitor->name.empty() ? JsonValue() : JsonValue(monitor->name));
  out.SetJsonObject("position", PositionJson(monitor->position));
  out.SetJsonObject("size", SizeJson(monitor->size));
  JsonValue area(base::json::kJsonObject);
  area.SetJsonObject("position", PositionJson(monitor->work_area_position));
  area.SetJsonObject("size", SizeJson(monitor->work_area_size));
  out.SetJsonObject("workArea", std::move(area));
  out.SetJsonObject("scaleFactor",
                    JsonValue(static_cast<int>(monitor->scale_factor)));
  return out;
}

// The monitor under the window's centre, or the nearest one.
std::optional<Monitor> MonitorOf(Window& w) {
  Position p = w.OuterPosition();
  Size s = w.OuterSize();
  // The centre decides for a window that spans two monitors. At x 1800 and 400 wide its centre is
  // x 2000, so with two monitors 1920 wide side by side it belongs to the second. Halves are
  // rounded toward zero.
  Position centre{p.x + s.width / 2, p.y + s.height / 2};
  // When nothing is found at the centre, the primary monitor stands in. That may be missing too,
  // and the result is then empty.
  if (std::optional<Monitor> monitor = MonitorAt(centre))
    return monitor;
  return PrimaryMonitor();
}

}  // namespace
}  // namespace window_plugin_internal

// `table` is shared with the `set_icon` handler, whose copy of the pointer keeps it alive after
// this function returns.
void RegisterWindowPlugin(App& app, std::shared_ptr<ResourceTable> table) {
  CommandRegistry& r = app.commands();
  // Lives only during registration. Handlers stay in the registry, so whatever they need must be
  // captured by value or come from the Invocation.
  auto add = [&](const char* name, CommandHandler h) {
    Add(r, window_plugin_internal::kPlugin, name, std::move(h));
  };

  // --- Creation and lifetime ---------------------------------------------
  add("create",
      SyncCommand<std::string, std::optional<WindowOptions>>(
          {"label", "options"}, [](const Invocation& inv, std::string label,
                                   std::optional<WindowOptions> options) {
            std::string error;
            // Absent or null options mean a default WindowOptions. On failure `error` carries the
            // reason back to the page.
            if (!OpenPageWindow(inv, label, options.value_or(WindowOptions{}),
                                &error))
              return InvokeResult::Error(error);
            return InvokeResult::Ok();
          }));
  add("get_all_windows", SyncCommand<>({}, [](const Invocation& inv) {
        JsonValue out(base::json::kJsonArray);
        for (const auto& w : inv.app->Windows()) {
          // Dead windows can still be listed and are left out, as in `get_all_webviews`.
          if (w->IsAlive())
            out.AddaJsonObject(JsonValue(w->label()));
        }
        return InvokeResult::Ok(std::move(out));
      }));
  add("close", window_plugin_internal::Action([](Window& w) { w.Close(); }));
  add("destroy",
      window_plugin_internal::Action([](Window& w) { w.Destroy(); }));

  // --- Visibility and state ----------------------------------------------
  add("show", window_plugin_internal::Action([](Window& w) { w.Show(); }));
  add("hide", window_plugin_internal::Action([](Window& w) { w.Hide(); }));
  add("is_visible", window_plugin_internal::Query(
                        [](Window& w) { return JsonValue(w.IsVisible()); }));
  add("set_focus",
      window_plugin_internal::Action([](Window& w) { w.SetFocus(); }));
  add("is_focused", window_plugin_internal::Query(
                        [](Window& w) { return JsonValue(w.IsFocused()); }));
  add("minimize",
      window_plugin_internal::Action([](Window& w) { w.Minimize(); }));
  add("unminimize",
      window_plugin_internal::Action([](Window& w) { w.Unminimize(); }));
  add("is_minimized", window_plugin_internal::Query([](Window& w) {
        return JsonValue(w.IsMinimized());
      }));
  add("maximize",
      window_plugin_internal::Action([](Window& w) { w.Maximize(); }));
  add("unmaximize",
      window_plugin_internal::Action([](Window& w) { w.Unmaximize(); }));
  add("is_maximized", window_plugin_internal::Query([](Window& w) {
        return JsonValue(w.IsMaximized());
      }));
  // The state is read when the command runs, not when it is registered, so each call flips
  // whatever the window reports then. It captures nothing, and both commands below get their own
  // copy.
  auto toggle = [](Window& w) {
    if (w.IsMaximized())
      w.Unmaximize();
    else
      w.Maximize();
  };
  add("toggle_maximize", window_plugin_internal::Action(toggle));
  // What a double click on a page-drawn title bar asks for.
  add("internal_toggle_maximize", window_plugin_internal::Action(toggle));

  // --- Title, geometry, appearance ---------------------------------------
  add("title", window_plugin_internal::Query(
                   [](Window& w) { return JsonValue(w.Title()); }));
  add("set_title", window_plugin_internal::Setter<std::string>(
                       [](Window& w, std::string t) { w.SetTitle(t); }));
  // Inner size is that of the content area; the outer size below is the one MonitorOf uses to find
  // the window's centre.
  add("inner_size", window_plugin_internal::Query(
                        [](Window& w) { return SizeJson(w.InnerSize()); }));
  add("outer_size", window_plugin_internal::Query(
                        [](Window& w) { return SizeJson(w.OuterSize()); }));
  add("set_size", window_plugin_internal::Setter<Size>(
                      [](Window& w, Size s) { w.SetSize(s); }));
  // Optional, unlike `set_size`: null reaches SetMinSize as an empty value.
  add("set_min_size",
      window_plugin_internal::Setter<std::optional<Size>>(
          [](Window& w, std::optional<Size> s) { w.SetMinSize(s); }));
  add("set_max_size",
      window_plugin_internal::Setter<std::optional<Size>>(
          [](Window& w, std::optional<Size> s) { w.SetMaxSize(s); }));
  // Sets both limits in one command. It takes two values, so Setter does not fit and the window
  // lookup is written out.
  add("set_size_constraints",
      SyncCommand<OptLabel, std::optional<Size>, std::optional<Size>>(
          {"label", "minSize", "maxSize"},
          [](const Invocation& inv, OptLabel label,
             std::optional<Size> min_size, std::optional<Size> max_size) {
            std::string error;
            auto window = TargetWindow(inv, label, &error);
            if (!window)
              return InvokeResult::Error(error);
            // Both setters run whatever was given: with only `minSize` in the call, SetMaxSize
            // still gets an empty value, so an earlier maximum is not simply kept. To change one
            // limit alone, a page uses `set_min_size` or `set_max_size`.
            window->SetMinSize(min_size);
            window->SetMaxSize(max_size);
            return InvokeResult::Ok();
          }));
  add("outer_position", window_plugin_internal::Query([](Window& w) {
        return PositionJson(w.OuterPosition());
      }));
  add("set_position", window_plugin_internal::Setter<Position>(
                          [](Window& w, Position p) { w.SetPosition(p); }));
  add("center", window_plugin_internal::Action([](Window& w) { w.Center(); }));
  add("set_always_on_top",
      window_plugin_internal::Setter<bool>(
          [](Window& w, bool on) { w.SetAlwaysOnTop(on); }));
  add("set_skip_taskbar",
      window_plugin_internal::Setter<bool>(
          [](Window& w, bool on) { w.SetSkipTaskbar(on); }));
  add("set_decorations", window_plugin_internal::Setter<bool>(
                             [](Window& w, bool on) { w.SetDecorations(on); }));
  add("set_resizable", window_plugin_internal::Setter<bool>(
                           [](Window& w, bool on) { w.SetResizable(on); }));
  add("set_closable", window_plugin_internal::Setter<bool>(
                          [](Window& w, bool on) { w.SetClosable(on); }));
  add("is_closable", window_plugin_internal::Query(
                         [](Window& w) { return JsonValue(w.IsClosable()); }));
  add("is_decorated", window_plugin_internal::Query([](Window& w) {
        return JsonValue(w.IsDecorated());
      }));
  add("is_resizable", window_plugin_internal::Query([](Window& w) {
        return JsonValue(w.IsResizable());
      }));
  add("set_fullscreen", window_plugin_internal::Setter<bool>(
                            [](Window& w, bool on) { w.SetFullscreen(on); }));
  add("is_fullscreen", window_plugin_internal::Query([](Window& w) {
        return JsonValue(w.IsFullscreen());
      }));
  add("inner_position", window_plugin_internal::Query([](Window& w) {
        return PositionJson(w.InnerPosition());
      }));
  // Takes null as well as a colour, like `set_webview_background_color`, and differs from it in
  // which window an absent label may select.
  add("set_background_color",
      window_plugin_internal::Setter<std::optional<Color>>(
          [](Window& w, std::optional<Color> c) { w.SetBackgroundColor(c); }));
  add("set_always_on_bottom",
      window_plugin_internal::Setter<bool>(
          [](Window& w, bool on) { w.SetAlwaysOnBottom(on); }));
  add("set_visible_on_all_workspaces",
      window_plugin_internal::Setter<bool>(
          [](Window& w, bool on) { w.SetVisibleOnAllWorkspaces(on); }));
  // {value: "critical" | "informational" | null}; the desktop draws both
  // alike, null stops.
  add("request_user_attention",
      SyncCommand<OptLabel, std::optional<std::string>>(
          {"label", "value"}, [](const Invocation& inv, OptLabel label,
                                 std::optional<std::string> kind) {
            // Checked before the window is looked up, so a bad value is reported even when the
            // label is wrong too. Null passes.
            if (kind && *kind != "critical" && *kind != "informational")
              return InvokeResult::Error(
                  "invalid argument `value`: expected \"critical\", "
                  "\"informational\" or null");
            std::string error;
            auto window = TargetWindow(inv, label, &error);
            if (!window)
              return InvokeResult::Error(error);
            // Only the presence of a kind counts: "critical" and "informational" both give true,
            // null gives false.
            window->RequestUserAttention(kind.has_value());
            return InvokeResult::Ok();
          }));
  // {value: image rid | null}
  add("set_icon",
      SyncCommand<OptLabel, std::optional<uint32_t>>(
          {"label", "value"}, [table](const Invocation& inv, OptLabel label,
                                      std::optional<uint32_t> rid) {
            // Stays empty when the page sends null, which selects the empty icon further down.
            std::shared_ptr<Image> image;
            if (rid) {
              // Looked up under the calling web view's label, not the target's: a page names an
              // image it holds itself, even when setting another window's icon. The shared pointer
              // keeps the pixels alive until SetIcon returns.
              image = table->Find<Image>(inv.webview_label, *rid,
                                         ResourceTable::Kind::kImage);
              // An unknown id must fail here. Falling through with an empty image would be taken
              // for null and replace the icon with an empty one.
              if (!image)
                return InvokeResult::Error("image not found: " +
                                           std::to_string(*rid));
            }
            std::string error;
            auto window = TargetWindow(inv, label, &error);
            if (!window)
              return InvokeResult::Error(error);
            if (image)
              window->SetIcon(image->rgba, image->width, image->height);
            else
              window->SetIcon({}, 0, 0);
            return InvokeResult::Ok();
          }));
  add("start_dragging",
      window_plugin_internal::Action([](Window& w) { w.StartDragging(); }));
  // {value: "North" | "NorthEast" | "East" | ... | "NorthWest"}
  add("start_resize_dragging",
      SyncCommand<OptLabel, std::string>(
          {"label", "value"},
          [](const Invocation& inv, OptLabel label, std::string direction) {
            // The position in this list is cast to ResizeEdge below, so the order must match that
            // enum: "North" is 0, "SouthEast" 3, "NorthWest" 7. Reordering either one alone would
            // drag the wrong edge.
            static constexpr const char* kNames[] = {
                "North", "NorthEast", "East", "SouthEast",
                "South", "SouthWest", "West", "NorthWest"};
            int edge = -1;
            // The bound must follow the length of the list. The names are distinct, so running on
            // after a match changes nothing.
            for (int i = 0; i < 8; ++i) {
              if (direction == kNames[i])
                edge = i;
            }
            // The comparison is exact, so "north" or "north-east" leaves `edge` at -1 and is
            // refused before the cast.
            if (edge < 0)
              return InvokeResult::Error("unknown resize direction: " +
                                         direction);
            std::string error;
            auto window = TargetWindow(inv, label, &error);
            if (!window)
              return InvokeResult::Error(error);
            window->StartResizeDragging(static_cast<ResizeEdge>(edge));
            return InvokeResult::Ok();
          }));
  add("scale_factor", window_plugin_internal::Query([](Window& w) {
        return JsonValue(w.ScaleFactor());
      }));
  add("theme", window_plugin_internal::Query([](Window& w) {
        return JsonValue(ThemeName(w.GetTheme()));
      }));

  // --- Monitors and cursor -----------------------------------------------
  add("available_monitors", SyncCommand<>({}, [](const Invocation&) {
        JsonValue out(base::json::kJsonArray);
        // MonitorJson takes an optional, so each monitor is wrapped in a temporary one and never
        // comes out as null. With no monitors the answer is an empty array.
        for (const Monitor& monitor : Monitors())
          out.AddaJsonObject(window_plugin_internal::MonitorJson(monitor));
        return InvokeResult::Ok(std::move(out));
      }));
  // The one monitor command that depends on a window, hence a Query; the others take no label.
  add("current_monitor", window_plugin_internal::Query([](Window& w) {
        return window_plugin_internal::MonitorJson(
            window_plugin_internal::MonitorOf(w));
      }));
  // Answers null when there is no primary monitor.
  add("primary_monitor", SyncCommand<>({}, [](const Invocation&) {
        return InvokeResult::Ok(
            window_plugin_internal::MonitorJson(PrimaryMonitor()));
      }));
  add("monitor_from_point",
      SyncCommand<int32_t, int32_t>(
          {"x", "y"}, [](const Invocation&, int32_t x, int32_t y) {
            // Null when nothing is found at the point; there is no fallback to the primary monitor
            // as in MonitorOf.
            return InvokeResult::Ok(
                window_plugin_internal::MonitorJson(MonitorAt({x, y})));
          }));
  add("cursor_position", SyncCommand<>({}, [](const Invocation&) {
        std::optional<Position> position = PointerPosition();
        // A missing pointer is an error, where the monitor lookups above answer null, so pages
        // must handle a rejection here.
        if (!position)
          return InvokeResult::Error("no pointer device");
        return InvokeResult::Ok(PositionJson(*position));
      }));

  RegisterUnsupported(
      r, window_plugin_internal::kPlugin,
      {// Not yet reachable through the window API of the framework.
       "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
       "set_cursor_visible", "set_ignore_cursor_events", "is_enabled",
       "set_enabled",
       // X11 windows have no such per-window property or facility.
       "is_maximizable", "set_maximizable", "is_minimizable", "set_minimizable",
       "set_shadow", "set_content_protected", "set_badge_count",
       "set_badge_label", "set_overlay_icon", "set_progress_bar", "set_effects",
       "set_title_bar_style",
       // The toolkit's dark preference is application-wide
       // (plugin:app|set_app_theme).
       "set_theme"});
}

}  // namespace webshell::plugins
