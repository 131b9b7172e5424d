#include <string>

#include "commands_mod/args.h"
#include "commands_mod/commands.h"
#include "content/web_db.h"
#include "log/shell_log.h"
#include "user_info/user_info.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
using LockStore = ShellResult<content::LockedStore> (*)();
constexpr char kLogFile[] = "commands_mod/kv_commands";

// Answers a command of the store: {"code": 0, "data": `data`,
// "message": ""} on success, code 1 with null data when the store could not
// be opened or refused; the cause is logged, the message stays empty.
template <typename T>
void AnswerStore(webshell::CommandResponder& responder,
                 const char* command,
                 const ShellResult<T>& result,
                 JsonValue data) {
  if (!result.ok()) {
    log::shell_log(
        log::kError, kLogFile,
        std::string(command) + " failed: " + result.error().Display());
    responder.Resolve(user_info::build_web_kv_result(1, JsonValue()));
    return;
  }
  responder.Resolve(user_info::build_web_kv_result(0, std::move(data)));
}

// store_key_value, load_value and remove_key_value (with `prefix`) on the
// store that `lock` opens. Keys and values are texts; a missing key loads
// as the empty text. A key or value that is missing or not text rejects the
// invoke before a store is opened.
void RegisterWebStore(webshell::CommandRegistry& table,
                      const std::string& prefix,
                      LockStore lock) {
  table.Register(
      prefix + "store_key_value", [lock](const webshell::Invocation& call,
                                         webshell::CommandResponder responder) {
        ShellResult<std::string> key = TextArg(call, "key");
        ShellResult<std::string> value = TextArg(call, "value");
        if (!key.ok() || !value.ok()) {
          responder.Reject((key.ok() ? value.error() : key.error()).Display());
          return;
        }
        ShellResult<content::LockedStore> store = lock();
        ShellResult<void> done =
            store.ok() ? (*store.value())->set(key.value(), value.value())
                       : ShellResult<void>(store.error());
        AnswerStore(responder, "store_key_value", done, JsonValue());
      });
  table.Register(
      prefix + "load_value", [lock](const webshell::Invocation& call,
                                    webshell::CommandResponder responder) {
        ShellResult<std::string> key = TextArg(call, "key");
        if (!key.ok()) {
          responder.Reject(key.error().Display());
          return;
        }
        ShellResult<content::LockedStore> store = lock();
        ShellResult<std::string> value =
            store.ok() ? (*store.value())->get(key.value())
                       : ShellResult<std::string>(store.error());
        AnswerStore(responder, "load_value", value,
                    value.ok() ? JsonValue(value.value()) : JsonValue());
      });
  table.Register(
      prefix + "remove_key_value",
      [lock](const webshell::Invocation& call,
             webshell::CommandResponder responder) {
        ShellResult<std::string> key = TextArg(call, "key");
        if (!key.ok()) {
          responder.Reject(key.error().Display());
          return;
        }
        ShellResult<content::LockedStore> store = lock();
        ShellResult<void> done = store.ok()
                                     ? (*store.value())->remove(key.value())
                                     : ShellResult<void>(store.error());
        AnswerStore(responder, "remove_key_value", done, JsonValue());
      });
}

}  // namespace

void register_kv_commands(webshell::CommandRegistry& table) {
  RegisterWebStore(table, "user_", &content::lock_user_db);
  RegisterWebStore(table, "", &content::lock_global_web_db);
}

}  // namespace tavelin::commands_mod
