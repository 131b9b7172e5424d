// core:tray — "plugin:tray|<command>".
#include "webshell/plugins/plugin_util.h"

namespace webshell::plugins {

void RegisterTrayPlugin(App& app) {
  RegisterUnsupported(
      app.commands(), "plugin:tray|",
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu",
       "set_tooltip", "set_title", "set_visible", "set_temp_dir_path",
       "set_icon_as_template", "set_show_menu_on_left_click"});
}

}  // namespace webshell::plugins
