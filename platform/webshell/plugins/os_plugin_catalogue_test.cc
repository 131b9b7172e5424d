// Every command the permission catalogue names for the desktop plugins has
// a handler, supported or not: a page never meets "unknown command" for a
// command it was allowed.
#include <fstream>
#include <sstream>
#include <string>

#include "webshell/plugins/autostart_plugin.h"
#include "webshell/plugins/clipboard_manager_plugin.h"
#include "webshell/plugins/clipboard_plugin.h"
#include "webshell/plugins/dialog_plugin.h"
#include "webshell/plugins/global_shortcut_plugin.h"
#include "webshell/plugins/log_plugin.h"
#include "webshell/plugins/os_plugin.h"
#include "webshell/plugins/os_plugin_test_fixture.h"
#include "webshell/plugins/prevent_default_plugin.h"

namespace webshell {
namespace {

using desk_test::Parse;

class DesktopCatalogueTest : public desk_test::PluginPageTest {};

TEST_F(DesktopCatalogueTest, EveryCatalogueCommandIsRegistered) {
  RegisterAutostartPlugin(*app_, {});
  RegisterClipboardPlugin(*app_);
  RegisterClipboardManagerPlugin(*app_, nullptr);
  RegisterDialogPlugin(*app_);
  RegisterGlobalShortcutPlugin(*app_);
  RegisterLogPlugin(*app_);
  RegisterOsPlugin(*app_);
  RegisterPreventDefaultPlugin(*app_, {});
  int checked = 0;
  for (const char* plugin :
       {"autostart", "clipboard", "clipboard-manager", "dialog",
        "global-shortcut", "log", "os", "prevent-default"}) {
    std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                     "/idl/permissions/manifests/" + plugin + ".json");
    ASSERT_TRUE(in) << plugin;
    std::stringstream text;
    text << in.rdbuf();
    base::json::JsonValue manifest = Parse(text.str());
    const base::json::JsonValue& commands = manifest["commands"];
    ASSERT_GT(commands.Size(), 0u) << plugin;
    for (size_t i = 0; i < commands.Size(); ++i) {
      std::string key =
          std::string("plugin:") + plugin + "|" + commands[i].AsString();
      EXPECT_TRUE(app_->commands().Has(key)) << key;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3 + 27 + 6 + 5 + 5 + 1 + 8 + 2);
}

}  // namespace
}  // namespace webshell
