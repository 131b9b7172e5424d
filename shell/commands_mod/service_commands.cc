#include <cstdint>
#include <string>

#include "appstate/app_state.h"
#include "auto_launch/auto_launch.h"
#include "commands_mod/args.h"
#include "commands_mod/commands.h"
#include "cppext/upload_log.h"
#include "local_storage_migrate/local_storage_migrate.h"
#include "shortcut_manager/shortcut_manager.h"
#include "system_tray/system_tray.h"
#include "update_tasks/update_tasks.h"
#include "util/task_runtime.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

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

// The shortcut record must at least be an object; its fields are the
// shortcut manager's to decode. Rejects the invoke otherwise.
bool ShortcutArg(const webshell::Invocation& call,
                 webshell::CommandResponder& responder) {
  if (call.args["value"].IsObject())
    return true;
  responder.Reject(
      ShellError::InvalidParamWithNameValue("value", "missing or not an object")
          .Display());
  return false;
}

}  // namespace

void register_service_commands(webshell::CommandRegistry& table,
                               appstate::AppState& state) {
  table.Register("set_shortcut", [](const webshell::Invocation& call,
                                    webshell::CommandResponder responder) {
    if (!ShortcutArg(call, responder))
      return;
    responder.Answer(shortcut::set_shortcut(*call.app, call.args["value"]));
  });
  table.Register("unset_shortcut", [](const webshell::Invocation& call,
                                      webshell::CommandResponder responder) {
    if (!ShortcutArg(call, responder))
      return;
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
  table.Register("tray_menu_new_conversation",
                 [](const webshell::Invocation& call,
                    webshell::CommandResponder responder) {
                   system_tray::tray_menu_new_conversation(*call.app);
                   responder.Resolve();
                 });
  table.Register(
      "local_storage_migrate_v1_done",
      [](const webshell::Invocation&, webshell::CommandResponder responder) {
        responder.Resolve(
            local_storage_migrate::local_storage_migrate_v1_done());
      });
  table.Register("check_update", [](const webshell::Invocation& call,
                                    webshell::CommandResponder responder) {
    const base::json::JsonValue& from_where = call.args["fromWhere"];
    if (!from_where.IsInteger() || from_where.AsInteger() < INT32_MIN ||
        from_where.AsInteger() > INT32_MAX) {
      responder.Reject(ShellError::InvalidParamWithNameValue(
                           "fromWhere", "missing or not an integer")
                           .Display());
      return;
    }
    update_tasks::check_update_command(
        *call.app, static_cast<int32_t>(from_where.AsInteger()));
    responder.Resolve();
  });
  table.Register("execute_update", [](const webshell::Invocation& call,
                                      webshell::CommandResponder responder) {
    update_tasks::execute_update_command(*call.app);
    responder.Resolve();
  });
  table.Register("cancel_execute_update",
                 [](const webshell::Invocation& call,
                    webshell::CommandResponder responder) {
                   update_tasks::cancel_execute_update_command(*call.app);
                   responder.Resolve();
                 });
  // Quitting from the update prompts (a mandatory update the user turned
  // down, or one to fetch by hand from the download page).
  table.Register("exit_app", [](const webshell::Invocation& call,
                                webshell::CommandResponder responder) {
    responder.Resolve();
    update_tasks::exit_app_command(*call.app);
  });
  table.Register("exit_app_with_operation",
                 [](const webshell::Invocation& call,
                    webshell::CommandResponder responder) {
                   responder.Resolve();
                   update_tasks::exit_app_with_operation_command(*call.app);
                 });
  // A restart asked for by a page (after an update the library installed):
  // the library starts the new process, this one leaves through the
  // orderly exit.
  table.Register("restart_application",
                 [](const webshell::Invocation& call,
                    webshell::CommandResponder responder) {
                   responder.Resolve();
                   update_tasks::restart_app(*call.app);
                 });
  // Automatic start with the user's session.
  table.Register("is_auto_launch", [](const webshell::Invocation&,
                                      webshell::CommandResponder responder) {
    responder.Resolve(base::json::JsonValue(auto_launch::is_auto_launch()));
  });
  table.Register(
      "get_auto_launch_config",
      [](const webshell::Invocation&, webshell::CommandResponder responder) {
        responder.Resolve(
            base::json::JsonValue(auto_launch::get_auto_launch_config()));
      });
  table.Register("set_auto_launch", [](const webshell::Invocation& call,
                                       webshell::CommandResponder responder) {
    ShellResult<bool> enable = BoolArg(call, "enableAutoLaunch");
    if (!enable.ok()) {
      responder.Reject(enable.error().Display());
      return;
    }
    responder.Resolve(
        base::json::JsonValue(auto_launch::set_auto_launch(enable.value())));
  });
  // The feedback's log upload: started here, reported by the upload-log
  // model's own events; the page gets its null at once.
  table.Register("upload_veskor_log", [](const webshell::Invocation& call,
                                         webshell::CommandResponder responder) {
    ShellResult<std::string> key = TextArg(call, "key");
    if (!key.ok()) {
      responder.Reject(key.error().Display());
      return;
    }
    cppext::upload_veskor_log(key.value());
    responder.Resolve();
  });
  RegisterUiState(table, "launchbox_set_ui_state", state,
                  &appstate::store_launchbox_ui_state);
  RegisterUiState(table, "select_text_note_set_ui_state", state,
                  &appstate::store_select_text_note_ui_state);
}

}  // namespace tavelin::commands_mod
