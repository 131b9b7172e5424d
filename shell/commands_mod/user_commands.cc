#include <map>
#include <optional>
#include <string>

#include "appstate/app_state.h"
#include "commands_mod/args.h"
#include "commands_mod/commands.h"
#include "log/shell_log.h"
#include "user_info/user_info.h"
#include "util/app_util.h"
#include "util/emit_util.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
using MemStore = util::PoisonedLock<std::map<std::string, JsonValue>>;

constexpr char kMemChanged[] =
    "bridge_api://tavelin_commands_mem_store_key_value_onchanged";
constexpr char kMemUserChanged[] =
    "bridge_api://tavelin_commands_mem_user_store_key_value_onchanged";

// The in-memory stores: store, load and remove, each answering
// {"code", "data", "message"}; a change is told to every page. A key that
// is missing or not text (or a missing value) rejects the invoke and
// changes nothing.
void RegisterMemStore(webshell::App& app,
                      const std::string& prefix,
                      MemStore& store,
                      const char* event) {
  app.commands().Register(
      prefix + "store_key_value",
      [&store, event](const webshell::Invocation& call,
                      webshell::CommandResponder responder) {
        ShellResult<std::string> key_arg = TextArg(call, "key");
        if (!key_arg.ok() || !call.args.Contain("value")) {
          responder.Reject(
              (key_arg.ok()
                   ? ShellError::InvalidParamWithNameValue("value", "missing")
                   : key_arg.error())
                  .Display());
          return;
        }
        const std::string key = key_arg.value();
        const JsonValue value = call.args["value"];
        if (auto map = store.lock()) {
          (**map)[key] = value;
        } else {
          log::shell_log(log::kError, "commands_mod",
                         "Failed to lock mem_store");
          responder.Resolve(util::build_mem_kv_result(1, JsonValue()));
          return;
        }
        util::emit_to_global_event(
            event, util::Payload{key, value.ToCompactString()}.ToJson());
        responder.Resolve(util::build_mem_kv_result(0, JsonValue()));
      });
  app.commands().Register(
      prefix + "load_value", [&store](const webshell::Invocation& call,
                                      webshell::CommandResponder responder) {
        ShellResult<std::string> key = TextArg(call, "key");
        if (!key.ok()) {
          responder.Reject(key.error().Display());
          return;
        }
        JsonValue value;
        if (auto map = store.lock()) {
          auto it = (**map).find(key.value());
          if (it != (**map).end())
            value = it->second;
        }
        responder.Resolve(util::build_mem_kv_result(0, std::move(value)));
      });
  app.commands().Register(
      prefix + "remove_key_value",
      [&store, event](const webshell::Invocation& call,
                      webshell::CommandResponder responder) {
        ShellResult<std::string> key_arg = TextArg(call, "key");
        if (!key_arg.ok()) {
          responder.Reject(key_arg.error().Display());
          return;
        }
        const std::string key = key_arg.value();
        if (auto map = store.lock())
          (**map).erase(key);
        util::emit_to_global_event(event, util::Payload{key, ""}.ToJson());
        responder.Resolve(util::build_mem_kv_result(0, JsonValue()));
      });
}

}  // namespace

void register_user_commands(webshell::App& app, appstate::AppState& state) {
  webshell::CommandRegistry& table = app.commands();
  table.Register(
      "login_success", [&state](const webshell::Invocation& call,
                                webshell::CommandResponder responder) {
        const JsonValue& login = call.args["login_info"];
        // Saving clears the signed-in id first: a page's wrong
        // argument must not sign the user out.
        if (!login.IsObject()) {
          responder.Reject(ShellError::InvalidParamWithNameValue(
                               "login_info", "missing or not an object")
                               .Display());
          return;
        }
        ShellResult<void> saved = ShellError::LockFailed();
        if (auto info = state.user_info.lock()) {
          if (**info)
            saved = user_info::save_login_user_info(***info, login);
        }
        if (!saved.ok()) {
          responder.Reject(saved.error().Display());
          return;
        }
        appstate::set_main_window_logged_in(state, true);
        responder.Resolve();
      });
  table.Register("logout", [&state](const webshell::Invocation& call,
                                    webshell::CommandResponder responder) {
    ShellResult<void> removed = ShellError::LockFailed();
    if (auto info = state.user_info.lock()) {
      if (**info)
        removed = user_info::remove_user_auth(***info, call.args);
    }
    if (!removed.ok()) {
      responder.Reject(removed.error().Display());
      return;
    }
    responder.Resolve();
  });
  // The stored login information for the pages: the object the last
  // login_success saved, or null when nobody is signed in or the store
  // holds nothing readable.
  table.Register("load_user_info", [&state](
                                       const webshell::Invocation&,
                                       webshell::CommandResponder responder) {
    std::optional<JsonValue> login;
    if (auto info = state.user_info.lock()) {
      if (**info)
        login = user_info::load_user_info(***info);
    } else {
      log::shell_log(log::kError, "commands_mod", "Failed to lock user_info");
    }
    responder.Resolve(login ? std::move(*login) : JsonValue());
  });
  RegisterMemStore(app, "mem_", state.mem_store, kMemChanged);
  RegisterMemStore(app, "mem_user_", state.mem_user_store, kMemUserChanged);
}

}  // namespace tavelin::commands_mod
