// The pages' shared life-cycle script in a real window: hiding the window
// and showing it again reaches the page's view model in the library. No
// view model of the library acts on the page's state yet, so the one
// watched is the stand-in library's (tests/shell) recording memory search
// view model, a type the main window's pages may create: it records the
// state each search finds.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "appstate/app_state.h"
#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "config/command_authority.h"
#include "config/shell_command_authorizer.h"
#include "startup/run_hooks.h"
#include "tavelin/generated/model_grants.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "util/services_test_support.h"
#include "util/test_page_for_test.h"
#include "webshell/app.h"
#include "webshell/window.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
using bridge::testing::RunInChildProcess;
using tavelin::testing::ServicesChild;

// The script as the content package ships it.
std::string PackageScript() {
  std::ifstream in(std::string(TAVELIN_CONTENT_PACKAGE_DIR) +
                   "/page-lifecycle.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The memory search view model's type, as the page below creates it (its
// search is action 0).
constexpr int32_t kSearchViewModel = 38;

// Whether the main window's pages may create view models of `type`.
bool MainCreates(int32_t type) {
  for (const model_grants::Window& window : model_grants::kWindows) {
    if (window.label != "main")
      continue;
    for (const model_grants::ViewModel& granted : model_grants::kViewModels) {
      if (granted.row == window.row && granted.type == type)
        return true;
    }
  }
  return false;
}

// The page sends a search to its view model after each change the window
// goes through, and reports the state it saw itself each time.
constexpr char kPage[] = R"(
const shell = window.__WEBSHELL__;
function becomes(wanted) {
  return new Promise((resolve) => {
    const seen = () => {
      if (document.visibilityState !== wanted) return;
      document.removeEventListener("visibilitychange", seen);
      resolve();
    };
    document.addEventListener("visibilitychange", seen);
  });
}
(async () => {
  const seen = {};
  const handle = await shell.invoke("view_model_create", {type: 38});
  const say = (keyword) => shell.invoke("view_model_handle", {
      handle: handle, action: 0, params: {keyword: keyword}});
  const hidden = becomes("hidden");
  await shell.invoke("hide_window", {});
  await hidden;
  seen.hidden = window.pageLifecycleState();
  await say("hidden");
  const shown = becomes("visible");
  await shell.invoke("show_window", {});
  await shown;
  seen.shown = window.pageLifecycleState();
  await say("shown");
  await shell.invoke("report", seen);
})().catch((e) => shell.invoke("report", {error: String(e)}));
)";

TEST(PageLifecycleTest, HidingAndShowingTheWindowReachesItsViewModels) {
  const std::string script = PackageScript();
  ASSERT_NE(script.find("pass_page_lifecycle"), std::string::npos)
      << TAVELIN_CONTENT_PACKAGE_DIR;
  ASSERT_TRUE(MainCreates(kSearchViewModel));
  RunInChildProcess([] {
    ServicesChild::Options options;
    options.rows = "kCommon,kZkv,vm38";
    options.identifier = "com.example.pagelifecycle";
    ServicesChild child(options);
    config::CommandAuthority authority = config::BuildBuiltinCommandAuthority();
    startup::add_capabilities(authority);
    child.app().SetCommandAuthorizer(
        std::make_shared<config::ShellCommandAuthorizer>(&authority));
    ShellResult<user_info::UserInfo> info = user_info::open_user_info();
    ASSERT_TRUE(info.ok()) << info.error().Display();
    appstate::AppState state(info.value());
    register_commands(child.app(), state);
    util::set_emit_app_handle(&child.app());

    webshell::App* app = &child.app();
    JsonValue seen;
    auto window_command = [app](bool show) {
      return [app, show](const webshell::Invocation&,
                         webshell::CommandResponder responder) {
        std::shared_ptr<webshell::Window> window = app->GetWindow("main");
        if (!window) {
          responder.Reject("no main window");
          return;
        }
        if (show)
          window->Show();
        else
          window->Hide();
        responder.Resolve();
      };
    };
    app->commands().Register("hide_window", window_command(false));
    app->commands().Register("show_window", window_command(true));
    app->commands().Register(
        "report", [&seen, app](const webshell::Invocation& call,
                               webshell::CommandResponder responder) {
          seen = call.args;
          responder.Resolve();
          app->Exit(0);
        });

    // The script as the pages load it: a module beside the pages' bridge.
    EXPECT_EQ(tavelin::testing::RunTestPage(
                  *app,
                  std::string("<!DOCTYPE html>"
                              "<script type=\"module\" "
                              "src=\"page-lifecycle.js\"></script>"
                              "<script type=\"module\">") +
                      kPage + "</script>",
                  "the page did not report within 60 s", "main",
                  TAVELIN_CONTENT_PACKAGE_DIR),
              0);
    util::testing::clear_app_handle_slots();
    ASSERT_FALSE(seen.Contain("error")) << seen["error"].AsString();

    // Hidden: the view model heard it before the page's next message.
    EXPECT_EQ(seen["hidden"].AsInteger(), 1) << seen.ToCompactString();
    ASSERT_TRUE(child.WaitForCall(R"(vm38 0 {"keyword":"hidden")"));
    EXPECT_EQ(
        child.CallsWith(R"(vm38 0 {"keyword":"hidden","page_state":1})").size(),
        1u)
        << child.CallsWith("vm38").size();
    // Shown again: active with the keyboard, passive without it, as the
    // page itself sees it.
    const int64_t shown = seen["shown"].AsInteger();
    EXPECT_TRUE(shown == 2 || shown == 3) << seen.ToCompactString();
    ASSERT_TRUE(child.WaitForCall(R"(vm38 0 {"keyword":"shown")"));
    EXPECT_EQ(child
                  .CallsWith(R"(vm38 0 {"keyword":"shown","page_state":)" +
                             std::to_string(shown) + "}")
                  .size(),
              1u);
  });
}

}  // namespace
}  // namespace tavelin::commands_mod
