// The core plugin commands: pages drive windows, web views, the
// application, paths, images, menus and the tray through
// App::commands() under "plugin:<plugin>|<command>" names, the
// authorizer deciding each invoke like any other plugin command.
//
// Argument convention, for every command here: one JSON object whose
// members are camelCase names, decoded and type-checked before the handler
// runs (a missing or mistyped member rejects the invoke).
//   label   optional string: the window (or web view) to act on, found by
//           window or web-view label; absent means the invoking page's own
//           window. An unknown label rejects with "window not found: <label>".
//   value   the new value of a setter ("set_title" {value: "x"},
//           "set_size" {value: {width, height}}, "set_focus" {}).
// Sizes are {width, height}, positions {x, y}, in the toolkit's logical
// pixels; themes are "light" or "dark"; resources (images, menus) are
// numeric ids ("rid") valid for the web view that made them until
// "plugin:resources|close" or until the App ends. Other plugins that hand
// pages resources (files, clipboard images) put them in the same table, so
// that this one command closes them all.
//
// Commands the platform has no equivalent for are registered all the same
// and reject with "unsupported on this platform: <command name>", so a page
// learns the difference between "not allowed" and "not possible".
#pragma once

#include <memory>
#include <string>

namespace webshell {

class App;
namespace plugins {
class ResourceTable;
}  // namespace plugins

// The version of this framework, answered by "plugin:app|webshell_version".
inline constexpr char kWebshellVersion[] = "1.0.0";

struct CorePluginOptions {
  // Answered by "plugin:app|name" and "plugin:app|version".
  std::string app_name;
  std::string app_version;
  // The table of the pages' resources. Null: a new one.
  std::shared_ptr<plugins::ResourceTable> resources;
};

// Registers every core plugin command on `app` (main thread). Names already
// taken are left to their existing handlers. Answers the resource table, to
// be handed to the other plugins that make resources.
std::shared_ptr<plugins::ResourceTable> RegisterCorePlugins(
    App& app,
    const CorePluginOptions& options);

}  // namespace webshell
