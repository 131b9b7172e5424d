// The whole command table (the shell's commands and the windows') against a
// page that sends wrong arguments: every
// command with a required argument refuses it missing and mistyped, names
// it in the error and leaves everything as it was. The handlers are driven
// in-process through the table the application dispatches from. Also the
// answer of the command that tells pages what build they run in.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appstate/app_state.h"
#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "content/content_loader.h"
#include "tavelin/build_info.h"
#include "user_info/user_info.h"
#include "util/core_test_support.h"
#include "webshell/app.h"
#include "window/window_commands.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;

JsonValue Parse(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text.data(), text.size()), 0) << text;
  return json;
}

std::optional<webshell::InvokeResult> Invoke(webshell::App& app,
                                             const std::string& command,
                                             const JsonValue& args) {
  const webshell::CommandHandler* handler = app.commands().Find(command);
  if (!handler)
    return std::nullopt;
  std::optional<webshell::InvokeResult> answer;
  webshell::Invocation call;
  call.app = &app;
  call.command = command;
  call.window_label = "main";
  call.webview_label = "main";
  // A page of the content package, which every grant admits.
  call.url = content::content_page_url("index.html");
  call.local = true;
  call.args = args;
  (*handler)(call, webshell::CommandResponder(
                       [&answer](webshell::InvokeResult result) {
                         answer = std::move(result);
                       }));
  return answer;
}

// One required (or typed optional) argument and the wrong values a page
// might send for it.
struct Argument {
  const char* name;
  std::vector<const char*> wrong;  // JSON texts
  bool optional = false;           // only its type is checked
};

struct Row {
  const char* command;
  // Arguments that would pass decoding; each case breaks exactly one.
  const char* good;
  std::vector<Argument> arguments;
};

TEST(CommandTableTest, MissingOrMistypedArgumentsAreRefusedBeforeAnyEffect) {
  std::string error;
  webshell::AppOptions options;
  options.identifier = "com.example.commandtable";
  std::unique_ptr<webshell::App> app = webshell::App::Create(options, &error);
  ASSERT_TRUE(app) << error;
  user_info::UserInfo signed_in;
  signed_in.user_id = "u-9";
  appstate::AppState state(signed_in);
  register_commands(*app, state);
  window::register_window_commands(*app, state);
  testing::LogLines log;

  const Argument kText{"key", {"1", "null", R"(["k"])"}};
  const Row rows[] = {
      // Commands without arguments.
      {"get_theme_setting", "{}", {}},
      {"content_version_info", "{}", {}},
      {"get_webview_url_prefix", "{}", {}},
      {"get_app_info", "{}", {}},
      {"get_menu_position_info", "{}", {}},
      {"tray_menu_exit_app", "{}", {}},
      {"tray_menu_new_conversation", "{}", {}},
      {"local_storage_migrate_v1_done", "{}", {}},
      {"execute_update", "{}", {}},
      {"cancel_execute_update", "{}", {}},
      {"exit_app", "{}", {}},
      {"exit_app_with_operation", "{}", {}},
      {"restart_application", "{}", {}},
      {"is_auto_launch", "{}", {}},
      {"get_auto_launch_config", "{}", {}},
      {"load_user_info", "{}", {}},
      {"get_location", "{}", {}},
      {"logout", "{}", {}},
      // Application.
      {"apply_theme_setting",
       R"({"theme":"dark"})",
       {{"theme", {"1", R"("purple")"}}}},
      {"set_app_language", R"({"language":"en"})", {{"language", {"7"}}}},
      {"on_launch_scene",
       R"({"sceneName":"home"})",
       {{"sceneName", {"false"}}}},
      {"log",
       R"({"level":3,"message":"m"})",
       {{"level", {R"("3")", "-1"}}, {"message", {"{}"}}}},
      {"log_many", R"({"contents":[]})", {{"contents", {R"("x")", "{}"}}}},
      // User and in-memory stores.
      {"login_success",
       R"({"login_info":{"mv_user":"u-1"}})",
       {{"login_info", {R"("u-1")", "[]"}}}},
      {"mem_store_key_value",
       R"({"key":"k","value":"v"})",
       {kText, {"value", {}}}},
      {"mem_load_value", R"({"key":"k"})", {kText}},
      {"mem_remove_key_value", R"({"key":"k"})", {kText}},
      {"mem_user_store_key_value",
       R"({"key":"k","value":1})",
       {kText, {"value", {}}}},
      {"mem_user_load_value", R"({"key":"k"})", {kText}},
      {"mem_user_remove_key_value", R"({"key":"k"})", {kText}},
      // Web stores.
      {"store_key_value",
       R"({"key":"k","value":"v"})",
       {kText, {"value", {"{}", "2"}}}},
      {"load_value", R"({"key":"k"})", {kText}},
      {"remove_key_value", R"({"key":"k"})", {kText}},
      {"user_store_key_value",
       R"({"key":"k","value":"v"})",
       {kText, {"value", {"true"}}}},
      {"user_load_value", R"({"key":"k"})", {kText}},
      {"user_remove_key_value", R"({"key":"k"})", {kText}},
      // Business models and view models (kFavorite is granted to the main
      // window whole, so only the arguments' form is refused).
      {"biz_model_call",
       R"({"model":"kFavorite","method":4})",
       {{"model", {"4"}}, {"method", {R"("4")", "1.5", "4294967297"}}}},
      {"biz_model_async_call",
       R"({"model":"kFavorite","method":4,"callback":1})",
       {{"model", {"null"}},
        {"method", {"[4]"}},
        {"callback", {R"("1")", "-1", "4294967296"}}}},
      {"biz_model_subscribe",
       R"({"model":"kFavorite","event":2,"token":1,"callback":1})",
       {{"model", {"{}"}},
        {"event", {R"("2")"}},
        {"token", {R"("1")", "-1", "0.5"}},
        {"callback", {"true"}}}},
      {"biz_model_unsubscribe",
       R"({"model":"kFavorite","event":2,"token":1})",
       {{"model", {"1"}}, {"event", {"2.5"}}, {"token", {"null"}}}},
      {"view_model_create",
       R"({"type":1})",
       {{"type", {R"("1")", "1.5"}}, {"state", {R"("3")"}, true}}},
      {"view_model_handle",
       R"({"handle":1,"action":0,"params":{}})",
       {{"handle", {R"("1")", "-1"}}, {"action", {R"("0")", "0.5"}}}},
      {"view_model_observe",
       R"({"handle":1,"state_id":0,"callback":1})",
       {{"handle", {"[1]"}},
        {"state_id", {R"("0")"}},
        {"callback", {R"("1")", "-2"}}}},
      {"view_model_release", R"({"handle":1})", {{"handle", {R"("1")"}}}},
      {"pass_page_lifecycle",
       R"({"state":2})",
       {{"state", {R"("2")", "0", "4", "2.5"}}}},
      // Dynamic resources.
      {"subscribe_dynamic_resource",
       R"({"resId":"emoji_pack"})",
       {{"resId", {"1", "null", R"(["emoji_pack"])", R"("")"}}}},
      // Shell services.
      {"set_shortcut", R"({"value":{"code":"KeyA"}})", {{"value", {"1"}}}},
      {"unset_shortcut", R"({"value":{"code":"KeyA"}})", {{"value", {"1"}}}},
      {"check_update",
       R"({"fromWhere":1})",
       {{"fromWhere", {R"("menu")", "1.5"}}}},
      {"launchbox_set_ui_state", R"({"state":"mini"})", {{"state", {"3"}}}},
      {"select_text_note_set_ui_state",
       R"({"state":"fixed"})",
       {{"state", {"null"}}}},
      {"set_auto_launch",
       R"({"enableAutoLaunch":true})",
       {{"enableAutoLaunch", {R"("true")", "1"}}}},
      {"upload_veskor_log", R"({"key":"fb-1"})", {{"key", {"7"}}}},
      // Windows.
      {"report_event_page_load",
       R"({"page":"main","url":"u","step":"started","errcode":0,
           "errorMessage":""})",
       {{"page", {"1"}},
        {"url", {"null"}},
        {"step", {"[]"}},
        {"errcode", {R"("0")", "0.5", "4294967296"}},
        {"errorMessage", {"false"}}}},
      {"signpost_begin_event",
       R"({"category":"c","name":"n","code":1})",
       {{"category", {"1"}}, {"name", {"{}"}}, {"code", {R"("1")", "-1"}}}},
      {"signpost_end_event",
       R"({"category":"c","name":"n","code":1})",
       {{"category", {"null"}}, {"name", {"2"}}, {"code", {"1.5"}}}},
      {"screen_capture_start",
       R"({"onData":1})",
       {{"onData", {R"("1")", "-1"}}}},
      {"screen_capture_monitor", R"({"index":0})", {{"index", {"[0]", "-1"}}}},
      {"screen_capture_finish", "{}", {}},
      // The text marker.
      {"select_text_startup", "{}", {}},
      {"select_text_shutdown", "{}", {}},
      {"check_select_text_status", "{}", {}},
      {"select_text_page_ready", "{}", {}},
      {"send_copy_action", "{}", {}},
      {"clear_disable_once_app_list", "{}", {}},
      {"open_accessibility_window", "{}", {}},
      {"enable_select_text",
       R"({"isGlobal":true,"enable":true,"applicationName":"",
           "onlyOnce":false})",
       {{"isGlobal", {R"("true")", "1"}},
        {"enable", {"null"}},
        {"applicationName", {"1", "[]"}},
        {"onlyOnce", {R"("no")"}}}},
      {"notify_selected_text", R"({"data":{"pick_id":1}})", {{"data", {}}}},
      {"show_picker_bar_window",
       R"({"isShow":true,"params":{}})",
       {{"isShow", {"1"}}, {"params", {}}}},
      {"show_picker_note_window",
       R"({"isShow":true,"focus":false})",
       {{"isShow", {"null"}}, {"focus", {R"("f")"}}}},
      {"adjust_note_position",
       R"({"isShow":true,"params":{}})",
       {{"isShow", {"0"}}, {"params", {}}}},
  };

  // The table covers every command of the shell's own (the framework's
  // plugin commands decode their arguments themselves).
  std::set<std::string> covered;
  for (const Row& row : rows)
    EXPECT_TRUE(covered.insert(row.command).second) << row.command;
  std::set<std::string> registered;
  for (const std::string& name : app->commands().Names()) {
    if (!webshell::IsPluginCommand(name))
      registered.insert(name);
  }
  EXPECT_EQ(registered, covered);

  for (const Row& row : rows) {
    for (const Argument& argument : row.arguments) {
      std::vector<std::pair<std::string, JsonValue>> cases;
      if (!argument.optional) {
        JsonValue without(base::json::kJsonObject);
        for (const auto& [name, value] : Parse(row.good)) {
          if (name != argument.name)
            without.SetJsonObject(name, value);
        }
        cases.emplace_back("missing", std::move(without));
      }
      for (const char* wrong : argument.wrong) {
        JsonValue with = Parse(row.good);
        with.SetJsonObject(argument.name, Parse(wrong));
        cases.emplace_back(wrong, std::move(with));
      }
      for (const auto& [what, args] : cases) {
        const std::string label = std::string(row.command) + " " +
                                  argument.name + " " + what + " " +
                                  args.ToCompactString();
        std::optional<webshell::InvokeResult> answer =
            Invoke(*app, row.command, args);
        ASSERT_TRUE(answer) << label << ": no answer";
        EXPECT_FALSE(answer->ok()) << label;
        EXPECT_NE(answer->error().find(argument.name), std::string::npos)
            << label << " -> " << answer->error();
      }
    }
  }

  // Nothing was stored, changed or started.
  EXPECT_TRUE((**state.mem_store.lock()).empty());
  EXPECT_TRUE((**state.mem_user_store.lock()).empty());
  EXPECT_EQ(appstate::get_launchbox_ui_state(state), "chat");
  EXPECT_EQ(appstate::get_select_text_note_ui_state(state), "unfixed");
  EXPECT_EQ((**state.user_info.lock())->user_id, "u-9");
  EXPECT_TRUE(log.With("load upload_veskor_log").empty());
  EXPECT_TRUE(log.With("UserInfo : ").empty());
}

// The application's answer about itself: the versions, whether the library
// runs, and whether this is a debug build (which pages read to offer their
// developer tools), as the build that compiled this test says.
TEST(CommandTableTest, AppInfoNamesTheVersionsAndTheKindOfBuild) {
  std::string error;
  webshell::AppOptions options;
  options.identifier = "com.example.appinfo";
  std::unique_ptr<webshell::App> app = webshell::App::Create(options, &error);
  ASSERT_TRUE(app) << error;
  appstate::AppState state(user_info::UserInfo{});
  register_commands(*app, state);

  std::optional<webshell::InvokeResult> answer =
      Invoke(*app, "get_app_info", JsonValue(base::json::kJsonObject));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok()) << answer->error();
  const JsonValue& info = answer->value();
  EXPECT_EQ(info["app_version"].AsString(), build_info::kAppVersion)
      << info.ToCompactString();
  EXPECT_EQ(info["app_full_version"].AsString(), build_info::kAppFullVersion);
  EXPECT_TRUE(info["pkg_version"].IsString()) << info.ToCompactString();
  EXPECT_TRUE(info["library_running"].IsBoolean()) << info.ToCompactString();
  ASSERT_TRUE(info["debug_build"].IsBoolean()) << info.ToCompactString();
#ifdef NDEBUG
  EXPECT_FALSE(info["debug_build"].AsBoolean());
#else
  EXPECT_TRUE(info["debug_build"].AsBoolean());
#endif
}

}  // namespace
}  // namespace tavelin::commands_mod
