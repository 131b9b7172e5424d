// core:menu — "plugin:menu|<command>".
#include <utility>

#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

namespace webshell::plugins {

void RegisterMenuPlugin(App& app, std::shared_ptr<ResourceTable> /*table*/) {
  RegisterUnsupported(
      app.commands(), "plugin:menu|",
      {"new", "append", "prepend", "insert", "remove", "remove_at", "items",
       "get", "popup", "create_default", "set_as_app_menu",
       "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
       "set_accelerator", "set_as_windows_menu_for_nsapp",
       "set_as_help_menu_for_nsapp", "is_checked", "set_checked",
       "set_icon"});
}

}  // namespace webshell::plugins
