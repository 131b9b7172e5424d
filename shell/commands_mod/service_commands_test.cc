#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "appstate/app_state.h"
#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "commands_mod/commands.h"
#include "config/command_authority.h"
#include "config/shell_command_authorizer.h"
#include "startup/run_hooks.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "util/core_test_support.h"
#include "util/test_page_for_test.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace service_commands_test {
namespace {

// A page's invocation of `command`, answered synchronously or not at all.
// Every case here is answered before anything needs the application.
std::optional<webshell::InvokeResult> Invoke(
    const webshell::CommandRegistry& table,
    const std::string& command,
    const std::string& args) {
  const webshell::CommandHandler* handler = table.Find(command);
  EXPECT_TRUE(handler) << command;
  if (!handler)
    return std::nullopt;
  std::optional<webshell::InvokeResult> answer;
  webshell::Invocation call;
  call.command = command;
  call.window_label = "main";
  call.webview_label = "main";
  call.local = true;
  EXPECT_EQ(call.args.ParseFromJson(args.data(), args.size()), 0) << args;
  (*handler)(call, webshell::CommandResponder(
                       [&answer](webshell::InvokeResult result) {
                         answer = std::move(result);
                       }));
  return answer;
}

// The UI states the window policy reads: a page's text is stored as given;
// an argument that is missing or not text is refused and keeps the state.
TEST(ServiceCommandsTest, UiStatesAreStoredOnlyFromTextArguments) {
  webshell::CommandRegistry table;
  appstate::AppState state(user_info::UserInfo{});
  register_service_commands(table, state);
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* launchbox;
    const char* note;
  } cases[] = {
      {"launchbox_set_ui_state", R"({"state":"mini"})", true, "mini",
       "unfixed"},
      {"launchbox_set_ui_state", R"({"state":3})", false, "mini", "unfixed"},
      {"launchbox_set_ui_state", R"({})", false, "mini", "unfixed"},
      {"select_text_note_set_ui_state", R"({"state":"fixed"})", true, "mini",
       "fixed"},
      {"select_text_note_set_ui_state", R"({"state":null})", false, "mini",
       "fixed"},
      {"launchbox_set_ui_state", R"({"state":"chat"})", true, "chat", "fixed"},
  };
  for (const Case& c : cases) {
    std::optional<webshell::InvokeResult> answer =
        Invoke(table, c.command, c.args);
    ASSERT_TRUE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer->ok(), c.ok) << c.command << " " << c.args;
    EXPECT_EQ(appstate::get_launchbox_ui_state(state), c.launchbox) << c.args;
    EXPECT_EQ(appstate::get_select_text_note_ui_state(state), c.note) << c.args;
  }
}

TEST(ServiceCommandsTest, UpdateCheckWantsWhereItWasAskedFrom) {
  webshell::CommandRegistry table;
  appstate::AppState state(user_info::UserInfo{});
  register_service_commands(table, state);
  for (const char* args :
       {R"({})", R"({"fromWhere":"menu"})", R"({"fromWhere":1.5})"}) {
    std::optional<webshell::InvokeResult> answer =
        Invoke(table, "check_update", args);
    ASSERT_TRUE(answer) << args;
    EXPECT_FALSE(answer->ok()) << args;
    EXPECT_NE(answer->error().find("fromWhere"), std::string::npos)
        << answer->error();
  }
}

TEST(ServiceCommandsTest, ShortcutArgumentsThatDoNotDecodeAreRefused) {
  webshell::CommandRegistry table;
  appstate::AppState state(user_info::UserInfo{});
  register_service_commands(table, state);
  for (const char* args :
       {R"({})", R"({"value":{"code":"NoSuchKey"}})", R"({"value":"KeyA"})"}) {
    std::optional<webshell::InvokeResult> answer =
        Invoke(table, "unset_shortcut", args);
    ASSERT_TRUE(answer) << args;
    EXPECT_FALSE(answer->ok()) << args;
  }
}

// Keys and values are texts: anything else is refused before a store is
// opened.
TEST(ServiceCommandsTest, WebStoresTakeOnlyTextKeysAndValues) {
  webshell::CommandRegistry table;
  register_kv_commands(table);
  struct Case {
    const char* command;
    const char* args;
  } cases[] = {
      {"store_key_value", R"({"value":"v"})"},
      {"store_key_value", R"({"key":"k","value":{"a":1}})"},
      {"user_store_key_value", R"({"key":1,"value":"v"})"},
      {"load_value", R"({})"},
      {"user_load_value", R"({"key":null})"},
      {"remove_key_value", R"({"key":["k"]})"},
      {"user_remove_key_value", R"({})"},
  };
  for (const Case& c : cases) {
    std::optional<webshell::InvokeResult> answer =
        Invoke(table, c.command, c.args);
    ASSERT_TRUE(answer) << c.command << " " << c.args;
    EXPECT_FALSE(answer->ok()) << c.command << " " << c.args;
    EXPECT_NE(answer->error().find("missing or not text"), std::string::npos)
        << answer->error();
  }
}

// A real page: it asks where the tray's menu stands, stores the answer's
// field names as the launch box's UI state and quits through the tray's
// command, which ends the application's run with 0. (The display is the
// one that the startup window tests register for this executable.)
TEST(ServiceCommandsTest, APageAsksTheMenuPlaceAndQuitsThroughTheTray) {
  std::string error;
  webshell::AppOptions app_options;
  app_options.identifier = "com.example.shellcommands";
  std::unique_ptr<webshell::App> app =
      webshell::App::Create(app_options, &error);
  ASSERT_TRUE(app) << error;
  appstate::AppState state(user_info::UserInfo{});
  register_service_commands(app->commands(), state);
  const int code =
      tavelin::testing::RunTestPage(*app, R"(<!DOCTYPE html><script>
const shell = window.__WEBSHELL__;
shell.invoke("get_menu_position_info", {})
  .then((info) => shell.invoke("launchbox_set_ui_state",
                               {state: Object.keys(info).sort().join(",")}))
  .finally(() => shell.invoke("tray_menu_exit_app", {}));
</script>)",
                                    "the page did not quit within 60 s");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(appstate::get_launchbox_ui_state(state),
            "click_position,monitor_position,monitor_size,uses_light_theme");
}

// A real page of the main window asks for an update check and for an
// update with the updater the start sets up: this platform has none, so the
// check is logged as failed and the failed update reaches the page as the
// upgrade-failed event, with the reason.
TEST(ServiceCommandsTest, APageAsksForUpdatesAndLearnsThatTheyFailed) {
  tavelin::testing::LogLines log;
  std::string error;
  webshell::AppOptions app_options;
  app_options.identifier = "com.example.shellupdates";
  std::unique_ptr<webshell::App> app =
      webshell::App::Create(app_options, &error);
  ASSERT_TRUE(app) << error;
  // Listening to events is a plugin command: the shell's capabilities
  // decide it.
  config::CommandAuthority authority = config::BuildBuiltinCommandAuthority();
  startup::add_capabilities(authority);
  app->SetCommandAuthorizer(
      std::make_shared<config::ShellCommandAuthorizer>(&authority));
  appstate::AppState state(user_info::UserInfo{});
  register_service_commands(app->commands(), state);
  startup::setup_updater(*app, state);
  util::set_emit_app_handle(app.get());
  base::json::JsonValue reported;
  webshell::App* app_ptr = app.get();
  app->commands().Register(
      "report", [&reported, app_ptr](const webshell::Invocation& call,
                                     webshell::CommandResponder responder) {
        reported = call.args;
        responder.Resolve();
        app_ptr->Exit(0);
      });
  tavelin::testing::RunTestPage(*app, R"(<!DOCTYPE html><script>
const shell = window.__WEBSHELL__;
(async () => {
  const checked = {};
  await shell.event.listen("bridge_api://tavelin_upgrade_failed_event",
      (event) => shell.invoke("report", {checked, failed: event.payload}));
  try {
    checked.wrong = await shell.invoke("check_update", {fromWhere: "menu"});
  } catch (e) {
    checked.wrong = "refused";
  }
  checked.answer = await shell.invoke("check_update", {fromWhere: 2});
  await shell.invoke("execute_update", {});
})();
</script>)",
                                "the page heard of no failed update "
                                "within 60 s");
  util::testing::clear_app_handle_slots();
  // Without a web service named by the library nothing is asked.
  EXPECT_EQ(reported["failed"]["data"]["error_message"].AsString(),
            "no update service is configured");
  EXPECT_EQ(reported["checked"]["wrong"].AsString(), "refused");
  EXPECT_TRUE(reported["checked"]["answer"].IsNull());
  // The check runs on the shell's runtime; its line comes within a moment.
  base::threading::test::WaitUntil(
      [&] { return !log.With("check update failed: ").empty(); }, 5000);
  EXPECT_EQ(
      log.With("5 check update failed: no update service is configured").size(),
      1u);
}

}  // namespace
}  // namespace service_commands_test
}  // namespace tavelin::commands_mod
