// The shell's command table: every command the pages invoke by name, each
// decoding its arguments and answering with a JSON value or an error text.
// One file per area: log, app (theme, language, launch, content), user
// (login, logout, in-memory stores), model (the library's business models
// and view models) and resource (its downloaded resources).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/shell_error.h"

namespace webshell {
class App;
class CommandRegistry;
struct Invocation;
}  // namespace webshell

namespace tavelin::appstate {
class AppState;
}

namespace tavelin::commands_mod {

// Registers the whole table on `app`. Main thread, once per application.
void register_commands(webshell::App& app, appstate::AppState& state);

void register_log_commands(webshell::CommandRegistry& table);
void register_app_commands(webshell::App& app, appstate::AppState& state);
void register_user_commands(webshell::App& app, appstate::AppState& state);
void register_model_commands(webshell::CommandRegistry& table);
// The pages' web key-value stores, per user and global.
void register_kv_commands(webshell::CommandRegistry& table);
// Shortcuts, tray, local-storage migration, updates and the windows' UI
// states.
void register_service_commands(webshell::CommandRegistry& table,
                               appstate::AppState& state);
// The pages' subscriptions to the library's dynamic resources.
void register_resource_commands(webshell::CommandRegistry& table);
// The text marker's switch, lists, tool bar and note window.
void register_text_marker_commands(webshell::CommandRegistry& table,
                                   appstate::AppState& state);

// Whether the invoking page's window is one the shell made: grants that go
// by window label (the model grants, the resource subscription) are for
// those only. A window a page opened holds none of them, whatever label it
// was given (webshell::Window::opener).
bool is_shell_made_window(const webshell::Invocation& call);

// Whether a page may reach `model` with `args`: never the platform's own
// "kDynamicManager", and never a write of the folder keys
// "dkey_root_data_dir" or "dkey_temp_dir". Unsupport, logged, otherwise.
ShellResult<void> check_page_model_access(std::string_view model,
                                          const base::json::JsonValue& args);
// The type models the library opens to pages (the registry's
// "page_type_models"), which only the main window's own pages may call.
std::vector<std::string_view> page_type_model_names();

}  // namespace tavelin::commands_mod
