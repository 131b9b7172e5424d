// The text marker's commands: the launch page's switch and lists, the tool
// bar's and the note window's actions. Each reads its arguments before it
// acts; two run on the shell's task runtime (they may wait for the stores
// and the select-text thread), the rest on the main thread.
#include <string>
#include <utility>

#include "appstate/app_state.h"
#include "commands_mod/args.h"
#include "commands_mod/commands.h"
#include "text_marker/picker_delegate.h"
#include "text_marker/utils.h"
#include "util/task_runtime.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

namespace tm = text_marker;

// Any JSON value, but present.
ShellResult<base::json::JsonValue> AnyArg(const webshell::Invocation& call,
                                          const char* name) {
  if (!call.args.IsObject() || !call.args.Contain(name))
    return ShellError::InvalidParamWithNameValue(name, "missing");
  return call.args[name];
}

template <typename T>
bool Take(ShellResult<T> read, T* out, webshell::CommandResponder& responder) {
  if (!read) {
    responder.Reject(read.error().Display());
    return false;
  }
  *out = std::move(read).value();
  return true;
}

// Runs `work` on the task runtime and answers from there.
void OnRuntime(webshell::CommandResponder responder,
               std::function<base::json::JsonValue()> work) {
  util::TaskRuntime* runtime = util::shell_runtime();
  if (!runtime) {
    responder.Reject(ShellError::OperationFailed("runtime stopped").Display());
    return;
  }
  auto shared =
      std::make_shared<webshell::CommandResponder>(std::move(responder));
  runtime->Post(FROM_HERE,
                [shared, work = std::move(work)] { shared->Resolve(work()); });
}

}  // namespace

void register_text_marker_commands(webshell::CommandRegistry& table,
                                   appstate::AppState& state) {
  // The note window's pin state, as its page reports it.
  tm::set_note_ui_state_reader(
      [&state] { return appstate::get_select_text_note_ui_state(state); });

  table.Register("select_text_startup", [](const webshell::Invocation& call,
                                           webshell::CommandResponder r) {
    tm::select_text_startup(tm::picker_delegate(), call.app);
    r.Resolve();
  });
  table.Register("select_text_shutdown",
                 [](const webshell::Invocation&, webshell::CommandResponder r) {
                   tm::select_text_shutdown(tm::picker_delegate());
                   r.Resolve();
                 });
  table.Register("enable_select_text", [](const webshell::Invocation& call,
                                          webshell::CommandResponder r) {
    bool is_global = false, enable = false, only_once = false;
    std::string name;
    if (!Take(BoolArg(call, "isGlobal"), &is_global, r) ||
        !Take(BoolArg(call, "enable"), &enable, r) ||
        !Take(TextArg(call, "applicationName"), &name, r) ||
        !Take(BoolArg(call, "onlyOnce"), &only_once, r))
      return;
    webshell::App* app = call.app;
    OnRuntime(std::move(r), [=] {
      return base::json::JsonValue(tm::enable_select_text(
          tm::picker_delegate(), app, is_global, enable, name, only_once));
    });
  });
  table.Register(
      "check_select_text_status",
      [](const webshell::Invocation& call, webshell::CommandResponder r) {
        r.Resolve(
            tm::check_select_text_status(tm::picker_delegate(), call.app));
      });
  table.Register("notify_selected_text", [](const webshell::Invocation& call,
                                            webshell::CommandResponder r) {
    base::json::JsonValue data;
    if (!Take(AnyArg(call, "data"), &data, r))
      return;
    OnRuntime(std::move(r), [data = std::move(data)] {
      tm::notify_selected_text(tm::picker_delegate(), data);
      return base::json::JsonValue();
    });
  });
  table.Register("select_text_page_ready",
                 [](const webshell::Invocation&, webshell::CommandResponder r) {
                   tm::select_text_page_ready(tm::picker_delegate());
                   r.Resolve();
                 });
  table.Register("show_picker_bar_window", [](const webshell::Invocation& call,
                                              webshell::CommandResponder r) {
    bool is_show = false;
    base::json::JsonValue params;
    if (!Take(BoolArg(call, "isShow"), &is_show, r) ||
        !Take(AnyArg(call, "params"), &params, r))
      return;
    tm::show_picker_bar_window(tm::picker_delegate(), is_show, params);
    r.Resolve();
  });
  table.Register("show_picker_note_window", [](const webshell::Invocation& call,
                                               webshell::CommandResponder r) {
    bool is_show = false, focus = false;
    if (!Take(BoolArg(call, "isShow"), &is_show, r) ||
        !Take(BoolArg(call, "focus"), &focus, r))
      return;
    tm::show_picker_note_window(tm::picker_delegate(), is_show, focus);
    r.Resolve();
  });
  table.Register("adjust_note_position", [](const webshell::Invocation& call,
                                            webshell::CommandResponder r) {
    bool is_show = false;
    base::json::JsonValue params;
    if (!Take(BoolArg(call, "isShow"), &is_show, r) ||
        !Take(AnyArg(call, "params"), &params, r))
      return;
    r.Resolve(tm::adjust_note_position(tm::picker_delegate(), call.app, is_show,
                                       params));
  });
  table.Register("send_copy_action",
                 [](const webshell::Invocation&, webshell::CommandResponder r) {
                   tm::send_copy_action(tm::picker_delegate());
                   r.Resolve();
                 });
  table.Register("clear_disable_once_app_list",
                 [](const webshell::Invocation&, webshell::CommandResponder r) {
                   tm::clear_disable_once_app_list(tm::picker_delegate());
                   r.Resolve();
                 });
  table.Register("open_accessibility_window",
                 [](const webshell::Invocation&, webshell::CommandResponder r) {
                   tm::open_accessibility_window(tm::picker_delegate());
                   r.Resolve();
                 });
}

}  // namespace tavelin::commands_mod
