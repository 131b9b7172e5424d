// core:app — "plugin:app|<command>".
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>

#include "webshell/plugins/core_plugins.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell::plugins {

void RegisterAppPlugin(App& app,
                       const std::string& name,
                       const std::string& version) {
  CommandRegistry& r = app.commands();
  constexpr std::string_view kPlugin = "plugin:app|";
  auto constant = [](base::json::JsonValue value) {
    return SyncCommand<>({}, [value = std::move(value)](const Invocation&) {
      return InvokeResult::Ok(value);
    });
  };
  Add(r, kPlugin, "name", constant(base::json::JsonValue(name)));
  Add(r, kPlugin, "version", constant(base::json::JsonValue(version)));
  Add(r, kPlugin, "webshell_version",
      constant(base::json::JsonValue(kWebshellVersion)));
  // No default icon is configured for windows: they show the desktop's.
  Add(r, kPlugin, "default_window_icon", constant(base::json::JsonValue()));
  // The toolkit's theme preference is application-wide; null returns to the
  // desktop's choice.
  Add(r, kPlugin, "set_app_theme",
      SyncCommand<std::optional<std::string>>(
          {"theme"}, [](const Invocation&, std::optional<std::string> theme) {
            const std::string name = theme.value_or("");
            if (theme.has_value() && name != "light" && name != "dark")
              return InvokeResult::Error(
                  "invalid argument `theme`: expected \"light\", \"dark\" "
                  "or null");
            g_object_set(gtk_settings_get_default(),
                         "gtk-application-prefer-dark-theme",
                         name == "dark" ? TRUE : FALSE, nullptr);
            return InvokeResult::Ok();
          }));
  // Hiding the application as a whole is a facility of other desktops.
  RegisterUnsupported(r, kPlugin, {"app_hide", "app_show"});
}

}  // namespace webshell::plugins
