#include "commands_mod/commands.h"

namespace tavelin::commands_mod {

void register_commands(webshell::App& app, appstate::AppState& state) {
  register_log_commands(app);
  register_app_commands(app, state);
  register_user_commands(app, state);
  register_model_commands(app);
}

}  // namespace tavelin::commands_mod
