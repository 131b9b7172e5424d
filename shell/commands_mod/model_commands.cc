#include <cstdint>
#include <string>

#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "bridge/mod.h"
#include "commands_mod/commands.h"
#include "log/shell_log.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
constexpr char kLogFile[] = "commands_mod/model_commands";

// Models only the shell itself may call.
constexpr const char* kPlatformOnlyModels[] = {"kDynamicManager"};
// Data strings that decide where the library keeps its files.
constexpr const char* kFolderKeys[] = {"dkey_root_data_dir", "dkey_temp_dir"};

bool IsFolderKey(std::string_view text) {
  for (const char* key : kFolderKeys) {
    if (text == key)
      return true;
  }
  return false;
}

// Whether `json` names a folder key anywhere: as a member name or as the
// value of a "key" member, at any depth.
bool NamesFolderKey(const JsonValue& json) {
  if (json.IsArray()) {
    for (size_t i = 0; i < json.Size(); ++i) {
      if (NamesFolderKey(json[i]))
        return true;
    }
    return false;
  }
  if (!json.IsObject())
    return false;
  for (const auto& [name, value] : json) {
    if (IsFolderKey(name) ||
        (name == "key" && value.IsString() && IsFolderKey(value.AsString())) ||
        NamesFolderKey(value)) {
      return true;
    }
  }
  return false;
}

struct ModelCall {
  std::string model;
  int32_t method = 0;
  JsonValue params;
};

ShellResult<ModelCall> ReadModelCall(const webshell::Invocation& call,
                                     const char* number_name) {
  ModelCall out;
  if (!call.args["model"].IsString())
    return ShellError::InvalidParamWithNameValue("model",
                                                 "missing or not text");
  if (!call.args[number_name].IsInteger())
    return ShellError::InvalidParamWithNameValue(number_name, "not a number");
  out.model = call.args["model"].AsString();
  out.method = static_cast<int32_t>(call.args[number_name].AsInteger());
  out.params = call.args["params"];
  ShellResult<void> allowed = check_page_model_access(out.model, out.params);
  if (!allowed.ok())
    return allowed.error();
  return out;
}

// The library's handle behind a page's view-model id; only the ids that
// the bridge handed to this window resolve.
ShellResult<void*> OwnViewModel(const webshell::Invocation& call) {
  if (!call.args["handle"].IsInteger())
    return ShellError::InvalidParamWithNameValue("handle", "not a number");
  return bridge::view_model_of(call.window_label,
                               call.args["handle"].AsUInt64());
}

uint32_t CallbackArg(const webshell::Invocation& call) {
  return static_cast<uint32_t>(call.args["callback"].AsUInt64());
}

// Delivers each answer or event text to the page callback.
bridge::BizModelCallback ToPage(webshell::App* app,
                                std::string label,
                                uint32_t callback) {
  return [app, label, callback](ShellResult<std::string> result) {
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
    app->CallPageCallback(label, callback, payload);
  };
}

void Answer(webshell::CommandResponder& responder, ShellResult<void> result) {
  if (result.ok())
    responder.Resolve();
  else
    responder.Reject(result.error().Display());
}

}  // namespace

ShellResult<void> check_page_model_access(std::string_view model,
                                          const JsonValue& args) {
  for (const char* refused : kPlatformOnlyModels) {
    if (model == refused) {
      log::shell_log(
          log::kError, kLogFile,
          "page call refused, platform model: " + std::string(model));
      return ShellError::Unsupport("model " + std::string(model));
    }
  }
  // The library opens the shell's own key-value stores only for calls that
  // carry the native mark; a page must not be able to claim it.
  if (args.IsObject() && args.Contain("store_owner")) {
    log::shell_log(log::kError, kLogFile,
                   "page call refused, native store mark in arguments of " +
                       std::string(model));
    return ShellError::Unsupport("store_owner");
  }
  if (NamesFolderKey(args)) {
    log::shell_log(
        log::kError, kLogFile,
        "page call refused, folder key in arguments of " + std::string(model));
    return ShellError::Unsupport("folder key");
  }
  return {};
}

void register_model_commands(webshell::CommandRegistry& table) {
  table.Register("biz_model_call", [](const webshell::Invocation& call,
                                      webshell::CommandResponder responder) {
    ShellResult<ModelCall> model = ReadModelCall(call, "method");
    if (!model.ok()) {
      responder.Reject(model.error().Display());
      return;
    }
    ShellResult<std::string> answer = bridge::biz_model_call_json(
        model.value().model, model.value().method, model.value().params);
    if (!answer.ok()) {
      responder.Reject(answer.error().Display());
      return;
    }
    JsonValue parsed;
    const std::string& text = answer.value();
    if (parsed.ParseFromJson(text.data(), text.size()) != 0)
      parsed = JsonValue(text);
    responder.Resolve(std::move(parsed));
  });
  table.Register(
      "biz_model_async_call", [](const webshell::Invocation& call,
                                 webshell::CommandResponder responder) {
        ShellResult<ModelCall> model = ReadModelCall(call, "method");
        if (!model.ok()) {
          responder.Reject(model.error().Display());
          return;
        }
        Answer(
            responder,
            bridge::biz_model_async_call_with_callback(
                model.value().model, model.value().method, model.value().params,
                ToPage(call.app, call.webview_label, CallbackArg(call))));
      });
  table.Register(
      "biz_model_subscribe", [](const webshell::Invocation& call,
                                webshell::CommandResponder responder) {
        ShellResult<ModelCall> model = ReadModelCall(call, "event");
        if (!model.ok()) {
          responder.Reject(model.error().Display());
          return;
        }
        ShellResult<bool> subscribed = bridge::subscribe_biz_model_event(
            model.value().model, static_cast<uint32_t>(model.value().method),
            call.args["token"].AsUInt64(),
            ToPage(call.app, call.webview_label, CallbackArg(call)));
        if (!subscribed.ok())
          responder.Reject(subscribed.error().Display());
        else
          responder.Resolve(JsonValue(subscribed.value()));
      });
  table.Register(
      "biz_model_unsubscribe", [](const webshell::Invocation& call,
                                  webshell::CommandResponder responder) {
        ShellResult<ModelCall> model = ReadModelCall(call, "event");
        if (!model.ok()) {
          responder.Reject(model.error().Display());
          return;
        }
        ShellResult<bool> done = bridge::unsubscribe_biz_model_event(
            model.value().model, static_cast<uint32_t>(model.value().method),
            call.args["token"].AsUInt64());
        if (!done.ok())
          responder.Reject(done.error().Display());
        else
          responder.Resolve(JsonValue(done.value()));
      });
  table.Register("view_model_create", [](const webshell::Invocation& call,
                                         webshell::CommandResponder responder) {
    if (!call.args["type"].IsInteger()) {
      responder.Reject(
          ShellError::InvalidParamWithNameValue("type", "not a number")
              .Display());
      return;
    }
    const int32_t state =
        call.args["state"].IsInteger()
            ? static_cast<int32_t>(call.args["state"].AsInteger())
            : 3;
    ShellResult<uint64_t> made = bridge::create_view_model(
        call.window_label, static_cast<int32_t>(call.args["type"].AsInteger()),
        state);
    if (!made.ok()) {
      responder.Reject(made.error().Display());
      return;
    }
    responder.Resolve(JsonValue(made.value()));
  });
  table.Register("view_model_handle", [](const webshell::Invocation& call,
                                         webshell::CommandResponder responder) {
    ShellResult<void*> handle = OwnViewModel(call);
    if (!handle.ok()) {
      responder.Reject(handle.error().Display());
      return;
    }
    const std::string params = call.args["params"].ToCompactString();
    Answer(responder, bridge::kevda_view_model_handle(
                          handle.value(),
                          static_cast<int32_t>(call.args["action"].AsInteger()),
                          params.c_str()));
  });
  table.Register(
      "view_model_observe", [](const webshell::Invocation& call,
                               webshell::CommandResponder responder) {
        ShellResult<void*> handle = OwnViewModel(call);
        ShellResult<const bridge::KevdaFunctions*> functions =
            bridge::kevda_table();
        if (!handle.ok() || !functions.ok()) {
          responder.Reject(handle.ok() ? functions.error().Display()
                                       : handle.error().Display());
          return;
        }
        ShellResult<bridge::ArcDescriptor*> descriptor =
            bridge::kevda_create_arc_descriptor(
                ToPage(call.app, call.webview_label, CallbackArg(call)));
        if (!descriptor.ok()) {
          responder.Reject(descriptor.error().Display());
          return;
        }
        functions.value()->KEVDAViewModelObserveState(
            handle.value(), static_cast<int>(call.args["state_id"].AsInteger()),
            &bridge::biz_model_result_callback, descriptor.value());
        responder.Resolve();
      });
  table.Register(
      "view_model_release", [](const webshell::Invocation& call,
                               webshell::CommandResponder responder) {
        if (!call.args["handle"].IsInteger()) {
          responder.Reject(
              ShellError::InvalidParamWithNameValue("handle", "not a number")
                  .Display());
          return;
        }
        ShellResult<bool> released = bridge::release_view_model(
            call.window_label, call.args["handle"].AsUInt64());
        if (!released.ok()) {
          responder.Reject(released.error().Display());
          return;
        }
        responder.Resolve(JsonValue(released.value()));
      });
}

}  // namespace tavelin::commands_mod
