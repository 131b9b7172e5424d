#include <string>

#include "appstate/app_state.h"
#include "commands_mod/commands.h"
#include "local_storage_migrate/local_storage_migrate.h"
#include "shortcut_manager/shortcut_manager.h"
#include "system_tray/system_tray.h"
#include "update_tasks/update_tasks.h"
#include "util/task_runtime.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

// The update tasks wait for the updater; the page gets its null at once.
void StartUpdateTask(webshell::App* app, void (*task)(webshell::App&)) {
  if (util::TaskRuntime* runtime = util::shell_runtime())
    runtime->Post(FROM_HERE, [app, task] { task(*app); });
}

// A command whose one argument `state` is text, handed to `store`.
void RegisterUiState(webshell::CommandRegistry& table,
                     const char* name,
                     appstate::AppState& state,
                     void (*store)(appstate::AppState&, const std::string&)) {
  table.Register(name, [&state, store](const webshell::Invocation& call,
                                       webshell::CommandResponder responder) {
    if (!call.args["state"].IsString()) {
      responder.Reject(
          ShellError::InvalidParamWithNameValue("state", "missing or not text")
              .Display());
      return;
    }
    store(state, call.args["state"].AsString());
    responder.Resolve();
  });
}

}  // namespace

void register_service_commands(webshell::CommandRegistry& table,
                               appstate::AppState& state) {
  table.Register("set_shortcut", [](const webshell::Invocation& call,
                                    webshell::CommandResponder responder) {
    responder.Answer(shortcut::set_shortcut(*call.app, call.args["value"]));
  });
  table.Register("unset_shortcut", [](const webshell::Invocation& call,
                                      webshell::CommandResponder responder) {
    responder.Answer(shortcut::unset_shortcut(call.args["value"]));
  });
  table.Register(
      "get_menu_position_info",
      [](const webshell::Invocation&, webshell::CommandResponder responder) {
        responder.Resolve(system_tray::get_menu_position_info());
      });
  table.Register("tray_menu_exit_app",
                 [](const webshell::Invocation& call,
                    webshell::CommandResponder responder) {
                   responder.Resolve();
                   system_tray::tray_menu_exit_app(*call.app);
                 });
  table.Register(
      "local_storage_migrate_v1_done",
      [](const webshell::Invocation&, webshell::CommandResponder responder) {
        responder.Resolve(
            local_storage_migrate::local_storage_migrate_v1_done());
      });
  table.Register("check_update", [](const webshell::Invocation& call,
                                    webshell::CommandResponder responder) {
    if (!call.args["fromWhere"].IsInteger()) {
      responder.Reject(ShellError::InvalidParamWithNameValue(
                           "fromWhere", "missing or not an integer")
                           .Display());
      return;
    }
    StartUpdateTask(call.app, &update_tasks::run_check_update_task);
    responder.Resolve();
  });
  table.Register("execute_update", [](const webshell::Invocation& call,
                                      webshell::CommandResponder responder) {
    StartUpdateTask(call.app, &update_tasks::run_execute_update_task);
    responder.Resolve();
  });
  RegisterUiState(table, "launchbox_set_ui_state", state,
                  &appstate::store_launchbox_ui_state);
  RegisterUiState(table, "select_text_note_set_ui_state", state,
                  &appstate::store_select_text_note_ui_state);
}

}  // namespace tavelin::commands_mod
