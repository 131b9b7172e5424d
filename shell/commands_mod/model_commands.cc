#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/log/outside_text.h"
#include "base/log/repeated_lines.h"
#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "bridge/mod.h"
#include "commands_mod/args.h"
#include "commands_mod/commands.h"
#include "log/shell_log.h"
#include "tavelin/generated/data_strings.h"
#include "tavelin/generated/model_grants.h"
#include "tavelin/generated/page_type_models.h"
#include "util/app_util.h"
#include "util/time/time_util.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;

}  // namespace

namespace model_commands_internal {
namespace {

constexpr char kLogFile[] = "commands_mod/model_commands";

// A page can be refused as often as it calls: the refusal lines of one
// command table are counted by their text (base/log/repeated_lines.h), and
// what the page chose (a model name, its window's label) goes into them
// escaped and cut.
class RefusalLog {
 public:
  void Write(const std::string& line) {
    for (const std::string& text :
         lines_.Take(line, ::util::time::GetTickTimestampMsec())) {
      log::shell_log(log::kError, kLogFile, text);
    }
  }

 private:
  base::log::RepeatedLines lines_{"page call refusals"};
};

std::string Outside(std::string_view text) {
  return base::log::OutsideTextForLog(text);
}

// Models only the shell itself may call.
constexpr const char* kPlatformOnlyModels[] = {"kDynamicManager"};
// Methods only the shell itself may call: the update service's start names
// the check address and the folders it writes and removes under, and its
// stop ends updating for the whole process; the list of open web views is
// the shell's to tell (a page's list would hide a window from the memory
// watch).
struct PlatformOnlyMethod {
  const char* model;
  int32_t method;
};
constexpr PlatformOnlyMethod kPlatformOnlyMethods[] = {{"kUpdate", 1},
                                                       {"kUpdate", 2},
                                                       {"kPerformance", 2}};

ShellResult<void> CheckPageMethod(RefusalLog& refusals,
                                  std::string_view model,
                                  int32_t method) {
  for (const PlatformOnlyMethod& refused : kPlatformOnlyMethods) {
    if (model == refused.model && method == refused.method) {
      refusals.Write("page call refused, platform method: " +
                     std::string(model) + " " + std::to_string(method));
      return ShellError::Unsupport("model " + std::string(model) + " method " +
                                   std::to_string(method));
    }
  }
  return {};
}

// What a page may reach is its window's row of the model grants
// (idl/permissions/model_grants.json, checked against the built-in pages
// when the shell is built): the view models it may create, and the type
// and business models it may call, whole or by their methods and events.
// A window with no row, a window a page opened (is_shell_made_window), and
// a page served from outside, reach nothing.
std::optional<int> GrantRow(const webshell::Invocation& call) {
  if (!call.local)
    return std::nullopt;
  if (!is_shell_made_window(call))
    return std::nullopt;
  for (const model_grants::Window& window : model_grants::kWindows) {
    const std::string_view label = call.window_label;
    if (window.prefix ? label.substr(0, window.label.size()) == window.label &&
                            label.size() > window.label.size()
                      : label == window.label) {
      return window.row;
    }
  }
  return std::nullopt;
}

// Logged as "no grant of <what> to window <label>" (a repeat only counted,
// RefusalLog); the page hears "Unsupport <door> <what>", as from the other
// doors.
ShellError RefuseUngranted(RefusalLog& refusals,
                           const webshell::Invocation& call,
                           const char* door,
                           const std::string& what) {
  refusals.Write("page call refused, no grant of " + Outside(what) +
                 " to window " + Outside(call.window_label));
  return ShellError::Unsupport(door + what);
}

// A refusal names the model; where the window holds some of the model's
// methods or events, it names the number too.
ShellResult<void> CheckModelGrant(RefusalLog& refusals,
                                  const webshell::Invocation& call,
                                  std::string_view model,
                                  model_grants::MethodKind kind,
                                  int32_t number) {
  bool holds_some = false;
  if (const std::optional<int> row = GrantRow(call)) {
    for (const model_grants::Model& whole : model_grants::kModels) {
      if (whole.row == *row && whole.name == model)
        return {};
    }
    for (const model_grants::Method& method : model_grants::kMethods) {
      if (method.row != *row || method.model != model)
        continue;
      if (method.kind == kind && method.number == number)
        return {};
      holds_some = true;
    }
  }
  std::string what(model);
  if (holds_some) {
    what += kind == model_grants::MethodKind::kEvent ? " event " : " method ";
    what += std::to_string(number);
  }
  return RefuseUngranted(refusals, call, "model ", what);
}

ShellResult<void> CheckViewModelGrant(RefusalLog& refusals,
                                      const webshell::Invocation& call,
                                      int32_t type) {
  if (const std::optional<int> row = GrantRow(call)) {
    for (const model_grants::ViewModel& granted : model_grants::kViewModels) {
      if (granted.row == *row && granted.type == type)
        return {};
    }
  }
  return RefuseUngranted(refusals, call, "",
                         "view model type " + std::to_string(type));
}

// Whether `json` names a guarded data string anywhere: as a member name or
// as the value of a "key" member, at any depth. Guarded strings decide a
// key the application trusts, a folder or a server origin, or identify the
// device; the shell and the library set them from the build's settings and
// the system, and a page may neither read nor write them.
bool NamesGuardedKey(const JsonValue& json) {
  if (json.IsArray()) {
    for (size_t i = 0; i < json.Size(); ++i) {
      if (NamesGuardedKey(json[i]))
        return true;
    }
    return false;
  }
  if (!json.IsObject())
    return false;
  for (const auto& [name, value] : json) {
    if (data_strings::IsGuardedKey(name) ||
        (name == "key" && value.IsString() &&
         data_strings::IsGuardedKey(value.AsString())) ||
        NamesGuardedKey(value)) {
      return true;
    }
  }
  return false;
}

ShellResult<void> CheckPageModelAccess(RefusalLog& refusals,
                                       std::string_view model,
                                       const JsonValue& args) {
  for (const char* refused : kPlatformOnlyModels) {
    if (model == refused) {
      refusals.Write("page call refused, platform model: " +
                     std::string(model));
      return ShellError::Unsupport("model " + std::string(model));
    }
  }
  // The library opens the shell's own key-value stores only for calls that
  // carry the native mark; a page must not be able to claim it.
  if (args.IsObject() && args.Contain("store_owner")) {
    refusals.Write("page call refused, native store mark in arguments of " +
                   Outside(model));
    return ShellError::Unsupport("store_owner");
  }
  if (NamesGuardedKey(args)) {
    refusals.Write("page call refused, guarded data string in arguments of " +
                   Outside(model));
    return ShellError::Unsupport("guarded data string");
  }
  return {};
}

struct ModelCall {
  std::string model;
  int32_t method = 0;
  JsonValue params;
};

ShellResult<ModelCall> ReadModelCall(RefusalLog& refusals,
                                     const webshell::Invocation& call,
                                     const char* number_name,
                                     model_grants::MethodKind kind) {
  ModelCall out;
  ShellResult<std::string> model = TextArg(call, "model");
  if (!model.ok())
    return model.error();
  ShellResult<int32_t> number = Int32Arg(call, number_name);
  if (!number.ok())
    return number.error();
  out.model = model.value();
  out.method = number.value();
  out.params = call.args["params"];
  // The grant first: a page whose window may not reach the model hears the
  // same refusal whatever it sends, and its arguments are not read at all.
  // What a granted model's callers may not pass is refused after it.
  ShellResult<void> granted =
      CheckModelGrant(refusals, call, out.model, kind, out.method);
  if (!granted.ok())
    return granted.error();
  ShellResult<void> allowed =
      CheckPageModelAccess(refusals, out.model, out.params);
  if (!allowed.ok())
    return allowed.error();
  if (std::string_view(number_name) == "method") {
    ShellResult<void> method = CheckPageMethod(refusals, out.model, out.method);
    if (!method.ok())
      return method.error();
  }
  return out;
}

// The library's handle behind view-model id `id` of the invoking window;
// only the ids that the bridge handed to this window resolve.
ShellResult<void*> OwnViewModel(const webshell::Invocation& call, uint64_t id) {
  return bridge::view_model_of(call.window_label, id);
}

// The id of the page function that receives answers and events; the page's
// callback ids are 32-bit.
ShellResult<uint32_t> CallbackArg(const webshell::Invocation& call) {
  ShellResult<uint64_t> id = UintArg(call, "callback");
  if (!id.ok())
    return id.error();
  if (id.value() > UINT32_MAX)
    return ShellError::InvalidParamWithNameValue("callback", "out of range");
  return static_cast<uint32_t>(id.value());
}

// Delivers each answer or event text to the page callback, in the document
// load that asked: callback ids start over in every document, so what comes
// after a reload or a navigation is not the new document's.
bridge::BizModelCallback ToPage(const webshell::Invocation& call,
                                uint32_t callback) {
  return [app = call.app, label = call.webview_label, load = call.page_load,
          callback](ShellResult<std::string> result) {
    JsonValue payload(base::json::kJsonObject);
    if (result.ok()) {
      JsonValue parsed;
      const std::string& text = result.value();
      if (parsed.ParseFromJson(text.data(), text.size()) != 0)
        parsed = JsonValue(text);
      payload.SetJsonObject("data", std::move(parsed));
    } else {
      payload.SetJsonObject("error", JsonValue(result.error().Display()));
    }
    app->CallPageCallback(label, load, callback, payload);
  };
}

void Answer(webshell::CommandResponder& responder, ShellResult<void> result) {
  if (result.ok())
    responder.Resolve();
  else
    responder.Reject(result.error().Display());
}

// The business-model family's answer: {"code": 0, "data": data, "message":
// "success"}, or code 1 with the error's text and null data when the
// library could not be reached or refused the call.
JsonValue ModelResult(ShellResult<JsonValue> result) {
  if (!result.ok())
    return build_result_json(1, result.error().Display(), JsonValue());
  return build_result_json(0, "success", std::move(result).value());
}

JsonValue ParsedAnswer(const std::string& text) {
  JsonValue parsed;
  if (parsed.ParseFromJson(text.data(), text.size()) != 0)
    parsed = JsonValue(text);
  return parsed;
}

// The location export answers through a plain C function, on the library's
// main looper; the answer goes to every page.
void OnLocation(uint64_t access,
                double latitude,
                double longitude,
                uint64_t callback_type) {
  util::emit_location_event(static_cast<int32_t>(access), latitude, longitude,
                            static_cast<int32_t>(callback_type));
}

}  // namespace
}  // namespace model_commands_internal

ShellResult<void> check_page_model_access(std::string_view model,
                                          const JsonValue& args) {
  // Callers outside the command table share one count of refusals.
  static auto* refusals =
      new model_commands_internal::RefusalLog();  // used until the process ends
  return model_commands_internal::CheckPageModelAccess(*refusals, model, args);
}

bool is_shell_made_window(const webshell::Invocation& call) {
  // A page's invoke comes from its live window, so a page-opened window is
  // always found here; without the application (a command table on its
  // own) or its window there is nothing but the label to go by.
  if (!call.app)
    return true;
  const std::shared_ptr<webshell::Window> window =
      call.app->GetWindow(call.window_label);
  return !window || window->opener().empty();
}

std::vector<std::string_view> page_type_model_names() {
  return {page_type_models::kNames.begin(), page_type_models::kNames.end()};
}

void register_model_commands(webshell::CommandRegistry& table) {
  // One count of refusals for the table's commands, living as they do.
  auto refusals = std::make_shared<model_commands_internal::RefusalLog>();
  table.Register("biz_model_call", [refusals](
                                       const webshell::Invocation& call,
                                       webshell::CommandResponder responder) {
    ShellResult<model_commands_internal::ModelCall> model =
        model_commands_internal::ReadModelCall(*refusals, call, "method",
                                               model_grants::MethodKind::kSync);
    if (!model.ok()) {
      responder.Reject(model.error().Display());
      return;
    }
    ShellResult<std::string> answer = bridge::biz_model_call_json(
        model.value().model, model.value().method, model.value().params);
    responder.Resolve(model_commands_internal::ModelResult(
        answer.ok() ? ShellResult<JsonValue>(
                          model_commands_internal::ParsedAnswer(answer.value()))
                    : ShellResult<JsonValue>(answer.error())));
  });
  table.Register(
      "biz_model_async_call", [refusals](const webshell::Invocation& call,
                                         webshell::CommandResponder responder) {
        ShellResult<model_commands_internal::ModelCall> model =
            model_commands_internal::ReadModelCall(
                *refusals, call, "method", model_grants::MethodKind::kAsync);
        ShellResult<uint32_t> callback =
            model_commands_internal::CallbackArg(call);
        if (!model.ok() || !callback.ok()) {
          responder.Reject(
              (model.ok() ? callback.error() : model.error()).Display());
          return;
        }
        ShellResult<void> started = bridge::biz_model_async_call_with_callback(
            model.value().model, model.value().method, model.value().params,
            model_commands_internal::ToPage(call, callback.value()));
        responder.Resolve(model_commands_internal::ModelResult(
            started.ok() ? ShellResult<JsonValue>(JsonValue())
                         : ShellResult<JsonValue>(started.error())));
      });
  table.Register(
      "biz_model_subscribe", [refusals](const webshell::Invocation& call,
                                        webshell::CommandResponder responder) {
        ShellResult<model_commands_internal::ModelCall> model =
            model_commands_internal::ReadModelCall(
                *refusals, call, "event", model_grants::MethodKind::kEvent);
        ShellResult<uint64_t> token = UintArg(call, "token");
        ShellResult<uint32_t> callback =
            model_commands_internal::CallbackArg(call);
        if (!model.ok() || !token.ok() || !callback.ok()) {
          responder.Reject((!model.ok()   ? model.error()
                            : !token.ok() ? token.error()
                                          : callback.error())
                               .Display());
          return;
        }
        ShellResult<bool> subscribed = bridge::subscribe_page_event(
            call.window_label, model.value().model,
            static_cast<uint32_t>(model.value().method), token.value(),
            model_commands_internal::ToPage(call, callback.value()));
        responder.Resolve(model_commands_internal::ModelResult(
            subscribed.ok()
                ? ShellResult<JsonValue>(JsonValue(subscribed.value()))
                : ShellResult<JsonValue>(subscribed.error())));
      });
  table.Register(
      "biz_model_unsubscribe",
      [refusals](const webshell::Invocation& call,
                 webshell::CommandResponder responder) {
        ShellResult<model_commands_internal::ModelCall> model =
            model_commands_internal::ReadModelCall(
                *refusals, call, "event", model_grants::MethodKind::kEvent);
        ShellResult<uint64_t> token = UintArg(call, "token");
        if (!model.ok() || !token.ok()) {
          responder.Reject(
              (model.ok() ? token.error() : model.error()).Display());
          return;
        }
        ShellResult<bool> done = bridge::unsubscribe_page_event(
            call.window_label, model.value().model,
            static_cast<uint32_t>(model.value().method), token.value());
        responder.Resolve(model_commands_internal::ModelResult(
            done.ok() ? ShellResult<JsonValue>(JsonValue(done.value()))
                      : ShellResult<JsonValue>(done.error())));
      });
  table.Register("view_model_create",
                 [refusals](const webshell::Invocation& call,
                            webshell::CommandResponder responder) {
                   ShellResult<int32_t> type = Int32Arg(call, "type");
                   // The page state is optional: a page that names none is
                   // active.
                   ShellResult<int32_t> state = call.args.Contain("state")
                                                    ? Int32Arg(call, "state")
                                                    : ShellResult<int32_t>(3);
                   if (!type.ok() || !state.ok()) {
                     responder.Reject(
                         (type.ok() ? state.error() : type.error()).Display());
                     return;
                   }
                   ShellResult<void> granted =
                       model_commands_internal::CheckViewModelGrant(
                           *refusals, call, type.value());
                   if (!granted.ok()) {
                     responder.Reject(granted.error().Display());
                     return;
                   }
                   ShellResult<uint64_t> made = bridge::create_view_model(
                       call.window_label, type.value(), state.value());
                   if (!made.ok()) {
                     responder.Reject(made.error().Display());
                     return;
                   }
                   responder.Resolve(JsonValue(made.value()));
                 });
  table.Register("view_model_handle", [](const webshell::Invocation& call,
                                         webshell::CommandResponder responder) {
    ShellResult<uint64_t> id = UintArg(call, "handle");
    ShellResult<int32_t> action = Int32Arg(call, "action");
    if (!id.ok() || !action.ok()) {
      responder.Reject((id.ok() ? action.error() : id.error()).Display());
      return;
    }
    ShellResult<void*> handle =
        model_commands_internal::OwnViewModel(call, id.value());
    if (!handle.ok()) {
      responder.Reject(handle.error().Display());
      return;
    }
    const std::string params = call.args["params"].ToCompactString();
    model_commands_internal::Answer(
        responder, bridge::kevda_view_model_handle(
                       handle.value(), action.value(), params.c_str()));
  });
  table.Register(
      "view_model_observe", [](const webshell::Invocation& call,
                               webshell::CommandResponder responder) {
        ShellResult<uint64_t> id = UintArg(call, "handle");
        ShellResult<int32_t> state_id = Int32Arg(call, "state_id");
        ShellResult<uint32_t> callback =
            model_commands_internal::CallbackArg(call);
        if (!id.ok() || !state_id.ok() || !callback.ok()) {
          responder.Reject((!id.ok()         ? id.error()
                            : !state_id.ok() ? state_id.error()
                                             : callback.error())
                               .Display());
          return;
        }
        ShellResult<void*> handle =
            model_commands_internal::OwnViewModel(call, id.value());
        if (!handle.ok()) {
          responder.Reject(handle.error().Display());
          return;
        }
        ShellResult<const bridge::KevdaFunctions*> functions =
            bridge::kevda_table();
        if (!functions.ok()) {
          responder.Reject(functions.error().Display());
          return;
        }
        ShellResult<bridge::ArcDescriptor*> descriptor =
            bridge::kevda_create_arc_descriptor(
                model_commands_internal::ToPage(call, callback.value()));
        if (!descriptor.ok()) {
          responder.Reject(descriptor.error().Display());
          return;
        }
        functions.value()->KEVDAViewModelObserveState(
            handle.value(), state_id.value(),
            &bridge::biz_model_result_callback, descriptor.value());
        responder.Resolve();
      });
  table.Register(
      "view_model_release", [](const webshell::Invocation& call,
                               webshell::CommandResponder responder) {
        ShellResult<uint64_t> id = UintArg(call, "handle");
        if (!id.ok()) {
          responder.Reject(id.error().Display());
          return;
        }
        ShellResult<bool> released =
            bridge::release_view_model(call.window_label, id.value());
        if (!released.ok()) {
          responder.Reject(released.error().Display());
          return;
        }
        responder.Resolve(JsonValue(released.value()));
      });
  // The page's own life-cycle state (1 hidden, 2 passive, 3 active), for
  // every view model its window made.
  table.Register(
      "pass_page_lifecycle", [](const webshell::Invocation& call,
                                webshell::CommandResponder responder) {
        ShellResult<int32_t> state = Int32Arg(call, "state");
        if (state.ok() && (state.value() < 1 || state.value() > 3)) {
          state =
              ShellError::InvalidParamWithNameValue("state", "not 1, 2 or 3");
        }
        if (!state.ok()) {
          responder.Reject(state.error().Display());
          return;
        }
        bridge::pass_page_lifecycle(call.window_label, state.value());
        responder.Resolve();
      });
  // One position request; its answer (or, when the library cannot be
  // asked, access 2 at 0, 0 with callback type 2) reaches every page as
  // "bridge_api://tavelin_location_event".
  table.Register("get_location", [](const webshell::Invocation&,
                                    webshell::CommandResponder responder) {
    ShellResult<const bridge::KevdaFunctions*> functions =
        bridge::kevda_table();
    if (functions.ok()) {
      functions.value()->GetLocation(&model_commands_internal::OnLocation);
    } else {
      log::shell_log(log::kError, model_commands_internal::kLogFile,
                     "get location failed: " + functions.error().Display());
      util::emit_location_event(2, 0, 0, 2);
    }
    responder.Resolve();
  });
}

}  // namespace tavelin::commands_mod
