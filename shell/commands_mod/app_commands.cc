#include <string>

#include "appstate/app_state.h"
#include "bridge/kevda_functions.h"
#include "commands_mod/args.h"
#include "commands_mod/commands.h"
#include "content/content_loader.h"
#include "launch_report/launch_report.h"
#include "tavelin/build_info.h"
#include "theme_manager/theme_manager.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;

// Pages offer their developer tools only in a build made for development:
// one compiled with assertions on.
#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

}  // namespace

void register_app_commands(webshell::App& app, appstate::AppState& state) {
  webshell::CommandRegistry& table = app.commands();
  table.Register(
      "get_theme_setting", [&state](const webshell::Invocation&,
                                    webshell::CommandResponder responder) {
        responder.Resolve(theme::get_theme_setting(state.theme_setting));
      });
  table.Register(
      "apply_theme_setting", [&state](const webshell::Invocation& call,
                                      webshell::CommandResponder responder) {
        ShellResult<std::string> text = TextArg(call, "theme");
        std::optional<theme::ThemeSetting> wanted =
            text.ok() ? theme::ThemeSettingFromText(text.value())
                      : std::nullopt;
        if (!wanted) {
          responder.Reject(
              ShellError::InvalidParamWithNameValue("theme", "unknown")
                  .Display());
          return;
        }
        responder.Resolve(theme::apply_theme_setting(
            *call.app, state.theme_setting, *wanted));
      });
  table.Register(
      "set_app_language", [&state](const webshell::Invocation& call,
                                   webshell::CommandResponder responder) {
        ShellResult<std::string> language = TextArg(call, "language");
        if (!language.ok()) {
          responder.Reject(language.error().Display());
          return;
        }
        responder.Resolve(appstate::set_app_language(state, language.value()));
      });
  table.Register("on_launch_scene", [](const webshell::Invocation& call,
                                       webshell::CommandResponder responder) {
    ShellResult<std::string> scene = TextArg(call, "sceneName");
    if (!scene.ok()) {
      responder.Reject(scene.error().Display());
      return;
    }
    launch_report::on_launch_scene(scene.value());
    responder.Resolve();
  });
  table.Register("content_version_info",
                 [&state](const webshell::Invocation&,
                          webshell::CommandResponder responder) {
                   JsonValue answer;
                   if (std::optional<records::ContentInfo> info =
                           content::get_content_version_info(state))
                     answer = info->ToJson();
                   responder.Resolve(std::move(answer));
                 });
  table.Register(
      "get_webview_url_prefix",
      [](const webshell::Invocation&, webshell::CommandResponder responder) {
        responder.Resolve(JsonValue(content::content_url_prefix()));
      });
  // What the launch page shows: the versions and whether the library
  // stack runs; and whether this is a debug build.
  table.Register("get_app_info", [](const webshell::Invocation&,
                                    webshell::CommandResponder responder) {
    JsonValue answer(base::json::kJsonObject);
    answer.SetJsonObject("app_version", JsonValue(build_info::kAppVersion));
    answer.SetJsonObject("app_full_version",
                         JsonValue(build_info::kAppFullVersion));
    ShellResult<std::string> pkg = bridge::get_data_string("dkey_pkg_version");
    answer.SetJsonObject("pkg_version",
                         JsonValue(pkg.ok() ? pkg.value() : std::string()));
    answer.SetJsonObject("library_running",
                         JsonValue(bridge::kevda_functions() != nullptr));
    answer.SetJsonObject("debug_build", JsonValue(kDebugBuild));
    responder.Resolve(std::move(answer));
  });
}

}  // namespace tavelin::commands_mod
