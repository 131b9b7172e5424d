// Commands as a page in a real window reaches them: the stored login, the
// automatic start, the feedback log upload, the page's life cycle, the
// position request, and the answer shapes of the web stores and the
// business-model family. The cases that need the library bind the stand-in
// library (tests/shell) in a child process of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "appstate/app_state.h"
#include "auto_launch/auto_launch.h"
#include "base/json/json_value.h"
#include "commands_mod/commands.h"
#include "config/command_authority.h"
#include "config/shell_command_authorizer.h"
#include "startup/run_hooks.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "util/services_test_support.h"
#include "util/test_page_for_test.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
using bridge::testing::RunInChildProcess;
using tavelin::testing::ServicesChild;

// The shell's capabilities, so that the page may listen to events.
void Authorize(webshell::App& app, config::CommandAuthority& authority) {
  startup::add_capabilities(authority);
  app.SetCommandAuthorizer(
      std::make_shared<config::ShellCommandAuthorizer>(&authority));
}

// A command "report" that keeps the page's arguments and ends the run.
void RegisterReport(webshell::App& app, JsonValue& reported) {
  webshell::App* app_ptr = &app;
  app.commands().Register(
      "report", [&reported, app_ptr](const webshell::Invocation& call,
                                     webshell::CommandResponder responder) {
        reported = call.args;
        responder.Resolve();
        app_ptr->Exit(0);
      });
}

constexpr char kBoundPage[] = R"(<!DOCTYPE html><script>
const shell = window.__WEBSHELL__;
(async () => {
  const seen = {};
  let located;
  const location = new Promise((resolve) => { located = resolve; });
  await shell.event.listen("bridge_api://tavelin_location_event",
                           (event) => located(event.payload));
  seen.before = await shell.invoke("load_user_info", {});
  await shell.invoke("login_success",
                     {login_info: {mv_user: "u-5", mv_token: "t-5"}});
  seen.login = await shell.invoke("load_user_info", {});
  seen.autoLaunch = await shell.invoke("is_auto_launch", {});
  seen.enabled = await shell.invoke("set_auto_launch",
                                    {enableAutoLaunch: true});
  seen.config = await shell.invoke("get_auto_launch_config", {});
  seen.disabled = await shell.invoke("set_auto_launch",
                                     {enableAutoLaunch: false});
  seen.configAfter = await shell.invoke("get_auto_launch_config", {});
  seen.upload = await shell.invoke("upload_veskor_log", {key: "fb-1"});
  // The memory search view model (granted to the main window's pages):
  // the stand-in's records the state each search finds.
  const handle = await shell.invoke("view_model_create", {type: 38});
  seen.lifecycle = await shell.invoke("pass_page_lifecycle", {state: 2});
  await shell.invoke("view_model_handle", {handle: handle, action: 0,
      params: {keyword: "after"}});
  seen.stored = await shell.invoke("store_key_value", {key: "k", value: "v"});
  seen.loaded = await shell.invoke("load_value", {key: "k"});
  seen.removed = await shell.invoke("remove_key_value", {key: "k"});
  // The upload model is the main window's whole.
  seen.model = await shell.invoke("biz_model_call",
                                  {model: "kUploadLog", method: 11,
                                   params: {answer: {enable: true}}});
  let answered;
  const answer = new Promise((resolve) => { answered = resolve; });
  seen.started = await shell.invoke("biz_model_async_call",
      {model: "kUploadLog", method: 5, params: {},
       callback: shell.transformCallback((payload) => answered(payload))});
  seen.answer = await answer;
  seen.location = await shell.invoke("get_location", {});
  seen.located = await location;
  await shell.invoke("report", seen);
})().catch((e) => shell.invoke("report", {error: String(e)}));
</script>)";

TEST(PageCommandsTest, APageReachesTheShellServicesAndTheLibrary) {
  RunInChildProcess([] {
    ServicesChild::Options options;
    options.rows = "kCommon,kBlurWindow,kAnalytics,kUploadLog,kZkv,vm38";
    options.identifier = "com.example.pagecommands";
    ServicesChild child(options);
    // No system bus: the position request fails at once and says so.
    const std::string no_bus = "unix:path=" + child.tree().root() + "/no-bus";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus.c_str(), 1);
    config::CommandAuthority authority = config::BuildBuiltinCommandAuthority();
    Authorize(child.app(), authority);
    ShellResult<user_info::UserInfo> info = user_info::open_user_info();
    ASSERT_TRUE(info.ok()) << info.error().Display();
    appstate::AppState state(info.value());
    register_commands(child.app(), state);
    util::set_emit_app_handle(&child.app());
    auto_launch::setup_auto_launch(child.app());
    JsonValue seen;
    RegisterReport(child.app(), seen);

    EXPECT_EQ(tavelin::testing::RunTestPage(child.app(), kBoundPage,
                                            "the page did not report "
                                            "within 60 s"),
              0);
    util::testing::clear_app_handle_slots();
    ASSERT_FALSE(seen.Contain("error")) << seen["error"].AsString();

    // The stored login: nothing at first, then what login_success saved.
    EXPECT_TRUE(seen["before"].IsNull()) << seen.ToCompactString();
    EXPECT_EQ(seen["login"]["mv_user"].AsString(), "u-5")
        << seen["login"].ToCompactString();
    EXPECT_EQ(seen["login"]["mv_token"].AsString(), "t-5");
    EXPECT_EQ(seen["login"].Size(), 2u);
    // Automatic start: this process was not started by it; the choice is
    // the service's and is stored.
    EXPECT_FALSE(seen["autoLaunch"].AsBoolean());
    EXPECT_TRUE(seen["enabled"].AsBoolean());
    EXPECT_TRUE(seen["config"].AsBoolean());
    EXPECT_TRUE(seen["disabled"].AsBoolean());
    EXPECT_FALSE(seen["configAfter"].AsBoolean());
    // The upload is started in the library and the page gets null.
    EXPECT_TRUE(seen["upload"].IsNull());
    EXPECT_EQ(
        child.CallsWith(R"(kUploadLog 1 {"log_code":"fb-1","from":0})").size(),
        1u);
    // The view model heard the page's state before the page's next action.
    EXPECT_TRUE(seen["lifecycle"].IsNull());
    ASSERT_TRUE(child.WaitForCall(R"(vm38 0 {"keyword":"after")"));
    EXPECT_EQ(
        child.CallsWith(R"(vm38 0 {"keyword":"after","page_state":2})").size(),
        1u);
    // Web store answers.
    EXPECT_EQ(seen["stored"].ToCompactString(),
              R"({"code":0,"data":null,"message":""})");
    EXPECT_EQ(seen["loaded"].ToCompactString(),
              R"({"code":0,"data":"v","message":""})");
    EXPECT_EQ(seen["removed"].ToCompactString(),
              R"({"code":0,"data":null,"message":""})");
    // Business-model answers.
    EXPECT_EQ(seen["model"].ToCompactString(),
              R"({"code":0,"data":{"enable":true},"message":"success"})");
    EXPECT_EQ(
        child.CallsWith(R"(kUploadLog 11 {"answer":{"enable":true}})").size(),
        1u);
    EXPECT_EQ(seen["started"].ToCompactString(),
              R"({"code":0,"data":null,"message":"success"})");
    EXPECT_EQ(seen["answer"].ToCompactString(), R"({"data":{"echo":{}}})");
    // The position request's answer reached the page as the event.
    EXPECT_TRUE(seen["location"].IsNull());
    EXPECT_EQ(seen["located"]["access"].AsInteger(), 0)
        << seen["located"].ToCompactString();
    EXPECT_EQ(seen["located"]["callback_type"].AsInteger(), 1)
        << seen["located"].ToCompactString();
    EXPECT_EQ(seen["located"]["lat"].AsReal(), 0.0);
    EXPECT_EQ(seen["located"]["lng"].AsReal(), 0.0);
  });
}

// Without the library a position request cannot be made: the page hears
// "denied" at 0, 0 with callback type 2 instead of waiting for ever, and
// the model family answers code 1 with the binding's error.
TEST(PageCommandsTest, WithoutTheLibraryThePageHearsThatItFailed) {
  std::string error;
  webshell::AppOptions app_options;
  app_options.identifier = "com.example.pagecommandsunbound";
  std::unique_ptr<webshell::App> app =
      webshell::App::Create(app_options, &error);
  ASSERT_TRUE(app) << error;
  config::CommandAuthority authority = config::BuildBuiltinCommandAuthority();
  Authorize(*app, authority);
  appstate::AppState state(user_info::UserInfo{});
  register_commands(*app, state);
  util::set_emit_app_handle(app.get());
  JsonValue seen;
  RegisterReport(*app, seen);
  tavelin::testing::RunTestPage(*app, R"(<!DOCTYPE html><script>
const shell = window.__WEBSHELL__;
(async () => {
  const seen = {};
  let located;
  const location = new Promise((resolve) => { located = resolve; });
  await shell.event.listen("bridge_api://tavelin_location_event",
                           (event) => located(event.payload));
  seen.model = await shell.invoke("biz_model_subscribe",
      {model: "kUploadLog", event: 2, token: 1,
       callback: shell.transformCallback(() => {})});
  seen.user = await shell.invoke("load_user_info", {});
  await shell.invoke("get_location", {});
  seen.located = await location;
  await shell.invoke("report", seen);
})().catch((e) => shell.invoke("report", {error: String(e)}));
</script>)",
                                "the page did not report within 60 s");
  util::testing::clear_app_handle_slots();
  ASSERT_FALSE(seen.Contain("error")) << seen["error"].AsString();
  const JsonValue& located = seen["located"];
  EXPECT_EQ(located["access"].AsInteger(), 2) << located.ToCompactString();
  EXPECT_EQ(located["callback_type"].AsInteger(), 2);
  EXPECT_EQ(located["lat"].AsReal(), 0.0);
  EXPECT_EQ(located["lng"].AsReal(), 0.0);
  EXPECT_EQ(seen["model"].ToCompactString(),
            R"({"code":1,"data":null,"message":"Initialize failed, )"
            R"(operation:Get T function"})");
  EXPECT_TRUE(seen["user"].IsNull());
}

}  // namespace
}  // namespace tavelin::commands_mod
