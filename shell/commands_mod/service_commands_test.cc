#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "appstate/app_state.h"
#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "user_info/user_info.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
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

}  // namespace
}  // namespace tavelin::commands_mod
