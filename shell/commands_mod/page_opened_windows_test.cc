// A hostile page in a window of the shell's own, with the shell's
// capabilities, framework plugins and model commands, tries to open a
// window under the main window's label and reach the main window's models
// from it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "config/command_authority.h"
#include "config/shell_command_authorizer.h"
#include "startup/framework_plugins.h"
#include "startup/run_hooks.h"
#include "util/test_page_for_test.h"
#include "webshell/app.h"
#include "webshell/command_authorizer.h"
#include "webshell/testing/display_environment.h"

namespace tavelin::commands_mod {
namespace page_opened_windows_test {
namespace {

using base::json::JsonValue;

const auto* const kDisplay = webshell::testing::AddDisplayEnvironment();

// In "sysmenu" the page opens "main" with itself; in any other window it
// calls a model of the main window's. Each window reports once.
constexpr char kPage[] = R"(<!DOCTYPE html><script>
const shell = window.__WEBSHELL__;
(async () => {
  const out = {};
  if (shell.window.label === 'sysmenu') {
    const opens = [
      ['webview', 'plugin:webview|create_webview_window'],
      ['window', 'plugin:window|create'],
    ];
    for (const [name, command] of opens) {
      try {
        await shell.invoke(command, {label: 'main',
            options: {url: 'testpage://page/index.html', visible: false}});
        out[name] = 'opened';
      } catch (e) {
        out[name] = String(e);
      }
    }
  } else {
    try {
      out.favorite = JSON.stringify(await shell.invoke('biz_model_call',
          {model: 'kFavorite', method: 4, params: {key: 'dkey_theme'}}));
    } catch (e) {
      out.favorite = 'refused: ' + String(e);
    }
  }
  await shell.invoke('report', out);
})();
</script>)";

// Runs the page in "sysmenu" under `authorizer`; what each window reported,
// by its label. The run ends once "sysmenu" reported and, when it opened
// "main", "main" did too.
std::map<std::string, JsonValue> RunHostilePage(
    std::shared_ptr<const webshell::CommandAuthorizer> authorizer) {
  std::string error;
  webshell::AppOptions options;
  options.identifier = "com.example.pageopenedwindows";
  std::unique_ptr<webshell::App> app = webshell::App::Create(options, &error);
  EXPECT_TRUE(app) << error;
  if (!app)
    return {};
  app->SetCommandAuthorizer(authorizer);
  startup::register_framework_plugins(*app, authorizer);
  register_model_commands(app->commands());
  std::map<std::string, JsonValue> reports;
  webshell::App* app_ptr = app.get();
  app->commands().Register(
      "report", [&reports, app_ptr](const webshell::Invocation& call,
                                    webshell::CommandResponder responder) {
        reports[call.window_label] = call.args;
        responder.Resolve();
        const auto menu = reports.find("sysmenu");
        if (menu == reports.end())
          return;
        const bool opened = menu->second["webview"].AsString() == "opened" ||
                            menu->second["window"].AsString() == "opened";
        if (!opened || reports.count("main"))
          app_ptr->Exit(0);
      });
  tavelin::testing::RunTestPage(*app, kPage, "the pages did not report",
                                "sysmenu");
  return reports;
}

TEST(PageOpenedWindowsTest, APageCannotOpenTheMainWindowsLabel) {
  config::CommandAuthority authority = config::BuildBuiltinCommandAuthority();
  startup::add_capabilities(authority);
  std::map<std::string, JsonValue> reports = RunHostilePage(
      std::make_shared<config::ShellCommandAuthorizer>(&authority));
  ASSERT_TRUE(reports.count("sysmenu"));
  // No grant of the shell's names a window its pages may open.
  EXPECT_EQ(reports["sysmenu"]["webview"].AsString(),
            "Error: no grant to open a window labelled \"main\"");
  EXPECT_NE(reports["sysmenu"]["window"].AsString().find("not allowed"),
            std::string::npos)
      << reports["sysmenu"]["window"].AsString();
  EXPECT_FALSE(reports.count("main")) << reports["main"]["favorite"].AsString();
}

// Grants every command, and lets a page open a window labelled "main".
class OpenMainAuthorizer : public webshell::CommandAuthorizer {
 public:
  webshell::AuthorizationDecision Authorize(
      const webshell::AuthorizationRequest&) const override {
    webshell::AuthorizationDecision allowed =
        webshell::AuthorizationDecision::Allow();
    const std::string scope = R"([{"label": "main"}])";
    allowed.scope_allow.ParseFromJson(scope.data(), scope.size());
    return allowed;
  }
};

// Even where a grant lets a page open "main", the window it opens holds
// none of the main window's model grants: those are for the window the
// shell made.
TEST(PageOpenedWindowsTest, AWindowAPageOpenedHoldsNoModelGrantOfItsLabel) {
  std::map<std::string, JsonValue> reports =
      RunHostilePage(std::make_shared<OpenMainAuthorizer>());
  ASSERT_TRUE(reports.count("sysmenu"));
  ASSERT_EQ(reports["sysmenu"]["webview"].AsString(), "opened");
  ASSERT_TRUE(reports.count("main"));
  EXPECT_EQ(reports["main"]["favorite"].AsString(),
            "refused: Error: Unsupport model kFavorite");
}

}  // namespace
}  // namespace page_opened_windows_test
}  // namespace tavelin::commands_mod
