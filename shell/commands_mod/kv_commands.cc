#include <string>

#include "commands_mod/commands.h"
#include "content/web_db.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
using LockStore = ShellResult<content::LockedStore> (*)();

// The text argument `name`, or the error the page sees.
ShellResult<std::string> TextArg(const webshell::Invocation& call,
                                 const char* name) {
  if (!call.args[name].IsString())
    return ShellError::InvalidParamWithNameValue(name, "missing or not text");
  return call.args[name].AsString();
}

// store_key_value, load_value and remove_key_value (with `prefix`) on the
// store that `lock` opens. Keys and values are texts; a missing key loads
// as the empty text.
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
        if (!done.ok()) {
          responder.Reject(done.error().Display());
          return;
        }
        responder.Resolve();
      });
  table.Register(prefix + "load_value",
                 [lock](const webshell::Invocation& call,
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
                   if (!value.ok()) {
                     responder.Reject(value.error().Display());
                     return;
                   }
                   responder.Resolve(JsonValue(value.value()));
                 });
  table.Register(prefix + "remove_key_value",
                 [lock](const webshell::Invocation& call,
                        webshell::CommandResponder responder) {
                   ShellResult<std::string> key = TextArg(call, "key");
                   if (!key.ok()) {
                     responder.Reject(key.error().Display());
                     return;
                   }
                   ShellResult<content::LockedStore> store = lock();
                   ShellResult<void> done =
                       store.ok() ? (*store.value())->remove(key.value())
                                  : ShellResult<void>(store.error());
                   if (!done.ok()) {
                     responder.Reject(done.error().Display());
                     return;
                   }
                   responder.Resolve();
                 });
}

}  // namespace

void register_kv_commands(webshell::CommandRegistry& table) {
  RegisterWebStore(table, "user_", &content::lock_user_db);
  RegisterWebStore(table, "", &content::lock_global_web_db);
}

}  // namespace tavelin::commands_mod
