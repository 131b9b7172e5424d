// The desktop framework's plugins that the shell's pages may use: the core
// commands (windows, web views, the application, paths, images, menus, the
// tray), then the updater, clipboard manager, dialogs, operating-system
// facts, file system, opener, HTTP client, the clipboard with image reads,
// automatic start, global shortcuts and the log. Registering a plugin grants
// nothing: the shell's command authority decides every invoke by the
// window's capabilities and their scopes.
#pragma once

#include <memory>

namespace webshell {
class App;
class CommandAuthorizer;
}  // namespace webshell

namespace tavelin::startup {

// Main thread, once, before any window. `authorizer` is the one the App
// decides with; the file-system plugin asks it whether an opened file may
// also be written.
void register_framework_plugins(
    webshell::App& app,
    std::shared_ptr<const webshell::CommandAuthorizer> authorizer);

}  // namespace tavelin::startup
