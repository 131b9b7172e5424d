#include "window_event/window_event.h"

#include <algorithm>
#include <string>

#include "appstate/app_state.h"
#include "base/json/json_value.h"
#include "log/shell_log.h"
#include "theme_manager/theme_manager.h"
#include "util/emit_util.h"
#include "webshell/app.h"
#include "window/placement.h"
#include "window/window_registry.h"

namespace tavelin::window {

namespace {

using webshell::WindowEventKind;

}  // namespace

namespace window_event_internal {
namespace {

constexpr char kLogFile[] = "window_event/window_event";

// The page event of a window event that carries nothing; null for the
// others.
const char* PlainPageEvent(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::kShown:
      return "bridge_api://window_show";
    case WindowEventKind::kHidden:
      return "bridge_api://window_hide";
    case WindowEventKind::kMinimized:
      return "bridge_api://window_minimize";
    case WindowEventKind::kWillEnterFullscreen:
      return "bridge_api://window_will_enter_full_screen";
    case WindowEventKind::kEnteredFullscreen:
      return "bridge_api://window_post_enter_full_screen";
    case WindowEventKind::kExitedFullscreen:
      return "bridge_api://window_did_exit_full_screen";
    case WindowEventKind::kDisplaysChanged:
      return "bridge_api://display_changed";
    default:
      return nullptr;
  }
}

void OnDestroyed(webshell::App& app,
                 appstate::AppState& state,
                 const std::string& label) {
  save_remembered_placement(label);
  unregister_window(label);
  // The controller may be locked by whoever destroys the window: it forgets
  // the label in a task of its own.
  app.PostToMainThread(FROM_HERE, [&state, label] {
    auto controller = state.windows_controller.lock();
    if (!controller)
      return;
    auto& windows = (*controller)->windows;
    windows.erase(std::remove(windows.begin(), windows.end(), label),
                  windows.end());
  });
}

void OnThemeChanged(appstate::AppState& state, const std::string& label) {
  theme::ThemeSetting setting;
  {
    auto locked = state.theme_setting.lock_ignoring_poison();
    setting = *locked;
  }
  if (setting != theme::ThemeSetting::kSystem)
    return;
  // The framework reports the change once per window: each page hears it
  // once.
  util::emit_to_webview_event(label,
                              "bridge_api://tavelin_theme_setting_changed",
                              base::json::JsonValue(theme::ToText(setting)));
}

}  // namespace
}  // namespace window_event_internal

void install_window_events(webshell::App& app, appstate::AppState& state) {
  app.AddWindowEventHandler([&app, &state](webshell::Window& window,
                                           const webshell::WindowEvent& event) {
    const std::string& label = window.label();
    if (const char* page_event =
            window_event_internal::PlainPageEvent(event.kind))
      util::emit_to_webview_event(label, page_event);
    switch (event.kind) {
      case WindowEventKind::kShown:
      case WindowEventKind::kMoved:
      case WindowEventKind::kResized:
      case WindowEventKind::kScaleFactorChanged:
        remember_window_geometry(window);
        break;
      case WindowEventKind::kHidden:
        if (keeps_placement(label)) {
          remember_window_geometry(window);
          save_window_placement(label, window_geometry(window));
        }
        break;
      case WindowEventKind::kDestroyed:
        log::shell_log(log::kInfo, window_event_internal::kLogFile,
                       "window destroyed: " + label);
        window_event_internal::OnDestroyed(app, state, label);
        break;
      case WindowEventKind::kThemeChanged:
        window_event_internal::OnThemeChanged(state, label);
        break;
      default:
        break;
    }
    if (event.kind == WindowEventKind::kScaleFactorChanged) {
      util::emit_to_webview_event(label, "bridge_api://window_dpi_changed",
                                  base::json::JsonValue(event.scale_factor));
    }
  });
}

}  // namespace tavelin::window
