/*
 * Builds the application's command table by calling each area's register function in turn; four
 * areas also receive the shared `state`, the other four only the table.
 */
#include "commands_mod/commands.h"

#include "webshell/app.h"

namespace tavelin::commands_mod {

void register_commands(webshell::App& app, appstate::AppState& state) {
  register_log_commands(app.commands());
  register_app_commands(app, state);
  register_user_commands(app, state);
  register_model_commands(app.commands());
  register_resource_commands(app.commands());
  register_service_commands(app.commands(), state);
  register_kv_commands(app.commands());
  register_text_marker_commands(app.commands(), state);
}

}  // namespace tavelin::commands_mod
