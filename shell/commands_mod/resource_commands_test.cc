// The pages' subscriptions to the library's dynamic resources: who may ask,
// which ids are taken, that the library is asked once per resource, and
// that its notices reach a real page as the event. The cases that need the
// library bind the stand-in library (tests/shell) in a child process of
// their own.
#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appstate/app_state.h"
#include "base/json/json_value.h"
#include "bridge/biz_model.h"
#include "bridge/dynamic_resource.h"
#include "commands_mod/commands.h"
#include "config/command_authority.h"
#include "config/shell_command_authorizer.h"
#include "content/content_loader.h"
#include "content/content_updater.h"
#include "startup/run_hooks.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "util/services_test_support.h"
#include "webshell/app.h"

namespace tavelin::commands_mod {
namespace {

using base::json::JsonValue;
using bridge::testing::RunInChildProcess;
using tavelin::testing::ServicesChild;

constexpr char kSubscribeCommand[] = "subscribe_dynamic_resource";
constexpr char kFirstLoadCall[] = "kDynamicManager 1 ";

JsonValue ParseArgs(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text.data(), text.size()), 0) << text;
  return json;
}

struct ResourcePage {
  std::string window = "main";
  std::string url = content::content_page_url("index.html");
  bool local = true;
};

// The command as the bridge hands it a page's invoke; it answers at once.
std::optional<webshell::InvokeResult> InvokeSubscribe(
    const webshell::CommandRegistry& table,
    const JsonValue& args,
    const ResourcePage& page = ResourcePage()) {
  const webshell::CommandHandler* handler = table.Find(kSubscribeCommand);
  EXPECT_TRUE(handler);
  if (!handler)
    return std::nullopt;
  std::optional<webshell::InvokeResult> answer;
  webshell::Invocation call;
  call.command = kSubscribeCommand;
  call.window_label = page.window;
  call.webview_label = page.window;
  call.url = page.url;
  call.local = page.local;
  call.args = args;
  (*handler)(call, webshell::CommandResponder(
                       [&answer](webshell::InvokeResult result) {
                         answer = std::move(result);
                       }));
  return answer;
}

std::optional<webshell::InvokeResult> SubscribeTo(
    const webshell::CommandRegistry& table,
    const std::string& res_id,
    const ResourcePage& page = ResourcePage()) {
  JsonValue args(base::json::kJsonObject);
  args.SetJsonObject("resId", JsonValue(res_id));
  return InvokeSubscribe(table, args, page);
}

// Pages the grant refuses, and ids the command refuses, each with the part
// of the refusal a page sees.
struct ResourceRefusal {
  const char* what;
  ResourcePage page;
  std::string args;  // JSON
  std::string error;
};

std::vector<ResourceRefusal> ResourceRefusals() {
  const std::string kGood = R"({"resId":"emoji_pack"})";
  const std::string kNoGrant =
      "Unsupport subscribe_dynamic_resource from this page";
  const std::string kBadId = "Invalid param, resId: ";
  return {
      {"a window without the grant", {"sysmenu"}, kGood, kNoGrant},
      {"the note window", {"select-text-note"}, kGood, kNoGrant},
      {"a page served from outside in the main window",
       {"main", "https://example.com/index.html", false},
       kGood,
       kNoGrant},
      {"another scheme of the application's in the main window",
       {"main", "testpage://page/index.html", true},
       kGood,
       kNoGrant},
      {"a look-alike host",
       {"main", "halvenor://tavelinx/index.html", true},
       kGood,
       kNoGrant},
      {"missing", {}, "{}", kBadId + "missing or not text"},
      {"a number", {}, R"({"resId":7})", kBadId + "missing or not text"},
      {"null", {}, R"({"resId":null})", kBadId + "missing or not text"},
      {"a list",
       {},
       R"({"resId":["emoji_pack"]})",
       kBadId + "missing or not text"},
      {"empty", {}, R"({"resId":""})", kBadId + "empty"},
      {"129 characters",
       {},
       R"({"resId":")" + std::string(129, 'a') + R"("})",
       kBadId + "longer than 128 characters"},
      {"a slash",
       {},
       R"({"resId":"../etc/x"})",
       kBadId + "not only letters, digits"},
      {"a space",
       {},
       R"({"resId":"emoji pack"})",
       kBadId + "not only letters, digits"},
      {"a line break",
       {},
       R"({"resId":"emoji\npack"})",
       kBadId + "not only letters, digits"},
      {"a letter beyond ASCII",
       {},
       R"({"resId":"\u00e9moji"})",
       kBadId + "not only letters, digits"},
      {"a leading dot", {}, R"({"resId":".."})", kBadId + "begins with '.'"},
      {"the content package",
       {},
       R"({"resId":"web_content_pkg"})",
       kBadId + "web_content_pkg is subscribed by the shell itself"},
  };
}

// The granted pages subscribe by id; every refused page and id is told why
// and never reaches the library; the library is asked once per resource,
// and each page's later request answers the same id.
TEST(ResourceCommandsTest, GrantedPagesSubscribeOncePerResource) {
  RunInChildProcess([] {
    ServicesChild::Options options;
    options.rows = "kDynamicManager";
    options.open_common_store = false;
    options.identifier = "com.example.resourcecommands";
    ServicesChild child(options);
    webshell::CommandRegistry table;
    register_resource_commands(table);
    tavelin::testing::LogLines log;

    const std::vector<ResourceRefusal> refusals = ResourceRefusals();
    for (const ResourceRefusal& refusal : refusals) {
      SCOPED_TRACE(refusal.what);
      std::optional<webshell::InvokeResult> answer =
          InvokeSubscribe(table, ParseArgs(refusal.args), refusal.page);
      ASSERT_TRUE(answer);
      ASSERT_FALSE(answer->ok());
      EXPECT_NE(answer->error().find(refusal.error), std::string::npos)
          << answer->error();
    }
    EXPECT_TRUE(child.CallsWith(kFirstLoadCall).empty());
    EXPECT_EQ(log.With("page call refused, no grant of " +
                       std::string(kSubscribeCommand))
                  .size(),
              5u);

    // The stand-in answers every subscription with id 42.
    const std::string longest(128, 'z');
    const ResourcePage launchbox{"launchbox",
                                 content::content_page_url("launch.html")};
    struct Granted {
      const char* res_id;
      ResourcePage page;
    } granted[] = {
        {"emoji_pack", {}},    {"emoji_pack", launchbox},
        {"emoji_pack", {}},    {"model-list_v2.1", launchbox},
        {longest.c_str(), {}},
    };
    for (const Granted& g : granted) {
      SCOPED_TRACE(std::string(g.res_id) + " in " + g.page.window);
      std::optional<webshell::InvokeResult> answer =
          SubscribeTo(table, g.res_id, g.page);
      ASSERT_TRUE(answer);
      ASSERT_TRUE(answer->ok()) << answer->error();
      EXPECT_EQ(answer->value().ToCompactString(), "42");
    }
    const std::string handler = std::to_string(
        reinterpret_cast<uintptr_t>(&bridge::on_dynamic_resource_updated));
    std::vector<std::string> expected;
    for (const std::string& id :
         {std::string("emoji_pack"), std::string("model-list_v2.1"), longest}) {
      expected.push_back(std::string(kFirstLoadCall) + R"({"res_id":")" + id +
                         R"(","first_load_handler":)" + handler +
                         R"(,"update_handler":)" + handler + "}");
    }
    EXPECT_EQ(child.CallsWith(kFirstLoadCall), expected);
  });
}

// Without the library the page hears the binding's failure, and a failed
// subscription is not kept: the next request asks again.
TEST(ResourceCommandsTest, AFailedSubscriptionIsToldAndNotKept) {
  webshell::CommandRegistry table;
  register_resource_commands(table);
  tavelin::testing::LogLines log;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<webshell::InvokeResult> answer =
        SubscribeTo(table, "sticker_set");
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "Initialize failed, operation:Get T function");
  }
  EXPECT_EQ(log.With("subscribe dynamic resource sticker_set failed").size(),
            2u);
}

void AuthorizeResourcePage(webshell::App& app,
                           config::CommandAuthority& authority) {
  startup::add_capabilities(authority);
  app.SetCommandAuthorizer(
      std::make_shared<config::ShellCommandAuthorizer>(&authority));
}

constexpr char kResourcePage[] = R"(<!DOCTYPE html><script>
const shell = window.__WEBSHELL__;
(async () => {
  const seen = {};
  let updated;
  const update = new Promise((resolve) => { updated = resolve; });
  await shell.event.listen("bridge_api://dynamic_resource_updated",
                           (event) => updated(event.payload));
  seen.first = await shell.invoke("subscribe_dynamic_resource",
                                  {resId: "emoji_pack"});
  seen.again = await shell.invoke("subscribe_dynamic_resource",
                                  {resId: "emoji_pack"});
  try {
    await shell.invoke("subscribe_dynamic_resource",
                       {resId: "web_content_pkg"});
    seen.refused = "answered";
  } catch (e) {
    seen.refused = String(e);
  }
  await shell.invoke("notice", {});
  seen.update = await update;
  await shell.invoke("report", seen);
})().catch((e) => shell.invoke("report", {error: String(e)}));
</script>)";

// The content package's page in the main window subscribes, and the
// library's notice (from a thread of its own) reaches it as the event.
TEST(ResourceCommandsTest, APageSubscribesAndHearsTheNotices) {
  RunInChildProcess([] {
    ServicesChild::Options options;
    options.rows = "kDynamicManager";
    options.open_common_store = false;
    options.identifier = "com.example.resourcepage";
    ServicesChild child(options);
    webshell::App& app = child.app();
    config::CommandAuthority authority = config::BuildBuiltinCommandAuthority();
    AuthorizeResourcePage(app, authority);
    appstate::AppState state(user_info::UserInfo{});
    register_commands(app, state);
    util::set_emit_app_handle(&app);
    content::init_dynamic_resource_handlers(state);

    app.commands().Register("notice", [](const webshell::Invocation&,
                                         webshell::CommandResponder responder) {
      std::thread library([] {
        bridge::on_dynamic_resource_updated("emoji_pack", "/r/e.zip", "/r/e",
                                            "ab12", "{\"v\":3}");
      });
      library.join();
      responder.Resolve();
    });
    JsonValue seen;
    app.commands().Register(
        "report", [&seen, &app](const webshell::Invocation& call,
                                webshell::CommandResponder responder) {
          seen = call.args;
          responder.Resolve();
          app.Exit(0);
        });
    app.RegisterUriScheme(content::kContentScheme,
                          [](const webshell::SchemeRequest&,
                             webshell::SchemeResponder responder) {
                            webshell::SchemeResponse response;
                            response.content_type = "text/html";
                            response.body = kResourcePage;
                            responder.Respond(std::move(response));
                          });
    std::string error;
    webshell::WindowOptions window;
    window.url = content::content_page_url("index.html");
    ASSERT_TRUE(app.CreateWindow("main", window, &error)) << error;
    const guint guard = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          static_cast<webshell::App*>(data)->Exit(7);
          return G_SOURCE_REMOVE;
        },
        &app);
    const int code = app.Run();
    if (code != 7)
      g_source_remove(guard);
    EXPECT_EQ(code, 0) << "the page did not report within 60 s";
    bridge::set_dynamic_resource_handlers(nullptr, nullptr);
    util::testing::clear_app_handle_slots();
    ASSERT_FALSE(seen.Contain("error")) << seen["error"].AsString();

    EXPECT_EQ(seen["first"].ToCompactString(), "42");
    EXPECT_EQ(seen["again"].ToCompactString(), "42");
    EXPECT_NE(seen["refused"].AsString().find(
                  "Invalid param, resId: web_content_pkg"),
              std::string::npos)
        << seen["refused"].AsString();
    EXPECT_EQ(
        child.CallsWith(R"(kDynamicManager 1 {"res_id":"emoji_pack")").size(),
        1u);
    EXPECT_TRUE(child.CallsWith(R"({"res_id":"web_content_pkg")").empty());
    EXPECT_EQ(seen["update"].ToCompactString(),
              R"({"res_id":"emoji_pack","res_path":"/r/e.zip",)"
              R"("unzipped_folder":"/r/e","md5":"ab12",)"
              R"("extra_data":"{\"v\":3}"})");
  });
}

}  // namespace
}  // namespace tavelin::commands_mod
