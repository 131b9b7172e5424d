// Every command the permission catalogue names for the desktop plugins has
// a handler, supported or not: a page never meets "unknown command" for a
// command it was allowed.
#include <cstddef>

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

class DesktopCatalogueTest : public testing::DesktopPluginTest {};

TEST_F(DesktopCatalogueTest, EveryCatalogueCommandIsRegistered) {
  RegisterAutostartPlugin(*app_, {});
  RegisterClipboardPlugin(*app_);
  RegisterClipboardManagerPlugin(*app_, nullptr);
  RegisterDialogPlugin(*app_);
  RegisterGlobalShortcutPlugin(*app_);
  RegisterLogPlugin(*app_);
  RegisterOsPlugin(*app_);
  RegisterPreventDefaultPlugin(*app_, {});
  size_t checked = 0;
  for (const char* plugin :
       {"autostart", "clipboard", "clipboard-manager", "dialog",
        "global-shortcut", "log", "os", "prevent-default"})
    checked += testing::ExpectCatalogueCommandsRegistered(*app_, plugin);
  EXPECT_EQ(checked, 3u + 27 + 6 + 5 + 5 + 1 + 8 + 2);
}

}  // namespace
}  // namespace webshell
