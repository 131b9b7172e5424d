/*
 * Registers the core plugins in one call, with one resource table shared by windows, images, menus
 * and the tray.
 */
#include "webshell/plugins/core_plugins.h"

#include <memory>

#include "webshell/app.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

namespace webshell {

std::shared_ptr<plugins::ResourceTable> RegisterCorePlugins(
    App& app,
    const CorePluginOptions& options) {
  // A table from the caller is used as it is, so plugins registered before this call can share it
  // too.
  auto resources = options.resources
                       ? options.resources
                       : std::make_shared<plugins::ResourceTable>();
  plugins::RegisterWindowPlugin(app, resources);
  plugins::RegisterWebviewPlugin(app);
  plugins::RegisterAppPlugin(app, options.app_name, options.app_version);
  plugins::RegisterPathPlugin(app);
  plugins::RegisterImagePlugin(app, resources);
  plugins::RegisterMenuPlugin(app, resources);
  plugins::RegisterTrayPlugin(app, resources);
  return resources;
}

}  // namespace webshell
