// Page boundaries in real windows: the shell's model commands with the real
// bridge and the real libquenmark code, whose chat model (and kFavorite) take
// their time to answer (page_boundary_models_for_test.cc).
//
// An attacker's page in a window without the grant (the system menu's)
// tries every page-type model of the registry through every command of the
// business-model family, and the call page's view models and kCall: each is
// refused before the library hears of it, while the main window's own page
// reaches each. A hurried user reloads the
// chat page, or goes to another page and back, while answers are on their
// way: the new document registers its callbacks under the same numbers as
// the old one did, and still gets only the answers to its own calls, even
// those the shell sent before it heard that the new document had committed.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json_value.h"
#include "bridge/bridge_test_support.h"
#include "bridge/kevda_functions.h"
#include "bridge/main_thread.h"
#include "bridge/mod.h"
#include "commands_mod/commands.h"
#include "tavelin/generated/page_type_models.h"
#include "util/core_test_support.h"
#include "webshell/app.h"
#include "webshell/app_internal.h"
#include "webshell/command_authorizer.h"
#include "webshell/testing/display_environment.h"
#include "webshell/window.h"

namespace page_boundaries {
namespace {

using base::json::JsonValue;

const ::testing::Environment* const kDisplay =
    webshell::testing::AddDisplayEnvironment();

// One page for every phase; the native side says which phase comes next
// ("phase") and what the page does once it reported ("report" answers
// "reload", "navigate" (to about.html, which comes straight back) or
// "stay"). Each phase's callbacks are made first thing in a fresh document,
// in one order, so that an old and a new document share their numbers.
constexpr char kPage[] = R"(<!DOCTYPE html><title>page</title><script>
const shell = window.__WEBSHELL__;
// A business model the main window's pages are granted whole, standing in
// for a slow service.
const SLOW = "kFavorite";
const got = [];
function record(name) {
  return shell.transformCallback((payload) => got.push([name, payload]));
}
function outcome(promise) {
  return promise.then((value) => ({answered: value}),
                      (e) => ({refused: String((e && e.message) || e)}));
}
// Every command of the family on every model the shell names.
async function tryGrant(models) {
  const seen = {};
  for (const model of models) {
    let answered;
    const answer = new Promise((resolve) => { answered = resolve; });
    seen[model] = {
      call: await outcome(shell.invoke("biz_model_call",
          {model: model, method: 16, params: {}})),
      async_call: await outcome(shell.invoke("biz_model_async_call",
          {model: model, method: 20, params: {conversation_id: "c0"},
           callback: shell.transformCallback(answered)})),
      subscribe: await outcome(shell.invoke("biz_model_subscribe",
          {model: model, event: 2, token: 3,
           callback: shell.transformCallback(() => {})})),
      unsubscribe: await outcome(shell.invoke("biz_model_unsubscribe",
          {model: model, event: 2, token: 3})),
    };
    const started = seen[model].async_call.answered;
    if (started && started.code === 0) seen[model].async_answer = await answer;
  }
  return seen;
}
// What the call page reaches: its main and microphone view models (each let
// go again at once) and kCall's control messages and status events.
async function tryCall() {
  const tried = {};
  for (const type of [19, 22]) {
    tried["create_" + type] =
        await outcome(shell.invoke("view_model_create", {type: type}));
    const handle = tried["create_" + type].answered;
    if (typeof handle === "number") {
      tried["release_" + type] =
          await outcome(shell.invoke("view_model_release", {handle: handle}));
    }
  }
  tried.send_message = await outcome(shell.invoke("biz_model_call",
      {model: "kCall", method: 3, params: {data: "{}"}}));
  tried.status = await outcome(shell.invoke("biz_model_subscribe",
      {model: "kCall", event: 2, token: 4,
       callback: shell.transformCallback(() => {})}));
  tried.unsubscribe = await outcome(shell.invoke("biz_model_unsubscribe",
      {model: "kCall", event: 2, token: 4}));
  return tried;
}
// The calls whose answers and states come late: kChat's and the slow
// business model's answers, their events and kChatInput's.
async function ask(ids) {
  const start = (args) => shell.invoke("biz_model_async_call", args);
  const listen = (args) => shell.invoke("biz_model_subscribe", args);
  await start({model: "kChat", method: 2, params: {conversation_id: "c1"},
               callback: ids.chat});
  await start({model: SLOW, method: 5, params: {from: "old"},
               callback: ids.common});
  await listen({model: "kChat", event: 2, token: 1, callback: ids.chat_event});
  await listen({model: "kChatInput", event: 1, token: 1,
                callback: ids.input_event});
  await listen({model: SLOW, event: 9, token: 1,
                callback: ids.common_event});
}
// What the old document asked for is let go now, and the new document's
// own call is answered after it.
async function receive() {
  const call = (model, method, params) =>
      shell.invoke("biz_model_call", {model, method, params});
  await call("kChat", 15, {is_temporary_mode: true});
  await call(SLOW, 51, {});
  await call(SLOW, 50, {event: 9});
  await call("kChatInput", 3, {has_text: true, text: "typed " + Date.now()});
  let own;
  const mine = new Promise((resolve) => { own = resolve; });
  await shell.invoke("biz_model_async_call",
      {model: "kChat", method: 2, params: {conversation_id: "c2"},
       callback: shell.transformCallback(own)});
  await call("kChat", 15, {is_temporary_mode: true});
  const answer = await mine;
  // One more turn of the page's loop for anything queued behind it.
  await new Promise((resolve) => setTimeout(resolve, 0));
  return answer;
}
(async () => {
  const ids = {chat: record("chat"), common: record("common"),
               chat_event: record("chat_event"),
               input_event: record("input_event"),
               common_event: record("common_event")};
  for (;;) {
    const phase = await shell.invoke("phase", {});
    const report = {phase: phase.name, ids: ids};
    if (phase.do === "grant") {
      report.seen = await tryGrant(phase.models);
      report.call = await tryCall();
    }
    if (phase.do === "ask") await ask(ids);
    if (phase.do === "receive") report.own = await receive();
    report.got = got.slice();
    const then = await shell.invoke("report", report);
    if (then === "reload") return location.reload();
    if (then === "navigate") return void (location.href = "about.html");
    if (then !== "stay") return;
  }
})().catch((e) => shell.invoke("report", {error: String(e)}));
</script>)";

constexpr char kAboutPage[] = R"(<!DOCTYPE html><title>about</title>
<script>location.href = "page.html";</script>)";

struct Phase {
  const char* name;
  const char* what;  // grant, ask or receive
  const char* then;  // reload, navigate, stay or done
};

// The main window's phases: its own grant, then an answer in flight over a
// reload and one over a navigation (page -> about -> page).
const Phase kMainPhases[] = {
    {"main grant", "grant", "reload"},
    {"asked before reload", "ask", "reload"},
    {"reloaded", "receive", "navigate"},
    {"asked before navigation", "ask", "navigate"},
    {"navigated back", "receive", "done"},
};
const Phase kMenuPhases[] = {{"menu grant", "grant", "done"}};

// Runs `app` until its pages make it exit; past `seconds` it is made to
// exit with 7. Its exit code.
int RunWithin(webshell::App* app, guint seconds) {
  const guint guard = g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        static_cast<webshell::App*>(data)->Exit(7);
        return G_SOURCE_REMOVE;
      },
      app);
  const int code = app->Run();
  if (code != 7)
    g_source_remove(guard);
  return code;
}

TEST(PageBoundariesTest, APageGetsOnlyWhatItsGrantAndItsOwnLoadAllow) {
  tavelin::bridge::testing::RunInChildProcess([] {
    tavelin::bridge::testing::PrivateTree tree;
    tavelin::testing::LogLines log;
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.pageboundaries";
    std::unique_ptr<webshell::App> app = webshell::App::Create(options, &error);
    ASSERT_TRUE(app) << error;
    tavelin::bridge::attach_main_thread_app(app.get());
    tavelin::ShellResult<void> bound = tavelin::bridge::bind_kevda(
        tree.Inputs(PAGE_BOUNDARY_MODELS_LIBRARY_FILE));
    ASSERT_TRUE(bound.ok()) << bound.error().Display();
    tavelin::commands_mod::register_model_commands(app->commands());
    // As the shell does: a page that starts over lets go of what the old
    // one held.
    app->AddPageLoadHandler(
        [](webshell::Window& window, const webshell::PageLoadEvent& event) {
          if (event.kind == webshell::PageLoadKind::kStarted)
            tavelin::bridge::on_window_reloaded_or_destroyed(window.label());
        });

    std::map<std::string, size_t> next_phase;
    std::map<std::string, JsonValue> reports;  // by phase name
    size_t windows_done = 0;
    auto phases_of = [](const std::string& window) {
      return window == "main" ? std::vector<Phase>(std::begin(kMainPhases),
                                                   std::end(kMainPhases))
                              : std::vector<Phase>(std::begin(kMenuPhases),
                                                   std::end(kMenuPhases));
    };
    app->commands().Register(
        "phase", [&](const webshell::Invocation& call,
                     webshell::CommandResponder responder) {
          const std::vector<Phase> phases = phases_of(call.window_label);
          const size_t index = next_phase[call.window_label];
          if (index >= phases.size()) {
            responder.Reject("no phase left");
            return;
          }
          JsonValue phase(base::json::kJsonObject);
          phase.SetJsonObject("name", JsonValue(phases[index].name));
          phase.SetJsonObject("do", JsonValue(phases[index].what));
          JsonValue models(base::json::kJsonArray);
          for (std::string_view name : tavelin::page_type_models::kNames)
            models.AddaJsonObject(JsonValue(std::string(name)));
          phase.SetJsonObject("models", std::move(models));
          responder.Resolve(std::move(phase));
        });
    webshell::App* app_ptr = app.get();
    app->commands().Register(
        "report", [&, app_ptr](const webshell::Invocation& call,
                               webshell::CommandResponder responder) {
          if (call.args.Contain("error")) {
            reports["error"] = call.args;
            responder.Resolve(JsonValue("done"));
            app_ptr->Exit(0);
            return;
          }
          const std::vector<Phase> phases = phases_of(call.window_label);
          size_t& index = next_phase[call.window_label];
          if (index >= phases.size()) {
            responder.Reject("no phase left");
            return;
          }
          reports[phases[index].name] = call.args;
          const std::string then = phases[index].then;
          ++index;
          responder.Resolve(JsonValue(then));
          if (then == "done" && ++windows_done == 2)
            app_ptr->Exit(0);
        });
    app->RegisterUriScheme(
        "testpage", [](const webshell::SchemeRequest& request,
                       webshell::SchemeResponder responder) {
          webshell::SchemeResponse response;
          response.content_type = "text/html";
          response.body = request.uri.find("about.html") != std::string::npos
                              ? kAboutPage
                              : kPage;
          responder.Respond(std::move(response));
        });
    webshell::WindowOptions window;
    window.url = "testpage://page/page.html";
    ASSERT_TRUE(app->CreateWindow("sysmenu", window, &error)) << error;
    ASSERT_TRUE(app->CreateWindow("main", window, &error)) << error;
    EXPECT_EQ(RunWithin(app.get(), 90), 0)
        << "the pages did not finish within 90 s";
    ASSERT_EQ(reports.count("error"), 0u)
        << reports["error"]["error"].AsString();

    // Without the grant every page-type model is refused, whichever
    // command; the granted window's own page reaches each, in the family's
    // answer form.
    ASSERT_GE(tavelin::page_type_models::kNames.size(), 2u);
    for (std::string_view name : tavelin::page_type_models::kNames) {
      const std::string model(name);
      for (const char* command :
           {"call", "async_call", "subscribe", "unsubscribe"}) {
        SCOPED_TRACE(model + " " + command);
        const JsonValue& refused =
            reports["menu grant"]["seen"][model][command];
        EXPECT_TRUE(refused.Contain("refused")) << refused.ToCompactString();
        EXPECT_NE(refused["refused"].ToCompactString().find("Unsupport"),
                  std::string::npos)
            << refused.ToCompactString();
        const JsonValue& reached =
            reports["main grant"]["seen"][model][command];
        EXPECT_TRUE(reached.Contain("answered")) << reached.ToCompactString();
        EXPECT_TRUE(reached["answered"].Contain("code"))
            << reached.ToCompactString();
      }
      // Once for the four commands: the repeats are counted, not written.
      EXPECT_EQ(log.With("page call refused, no grant of " + model +
                         " to window sysmenu")
                    .size(),
                1u);
    }
    // The call page's view models and kCall are the main window's: the tool
    // bar beside a selection creates neither the call's main (19) nor its
    // microphone (22) view model, and reaches none of kCall's control
    // messages or events; the main window's page does, with the real
    // library behind it.
    const JsonValue& menu_call = reports["menu grant"]["call"];
    const JsonValue& main_call = reports["main grant"]["call"];
    for (const char* type : {"19", "22"}) {
      SCOPED_TRACE(type);
      const std::string create = std::string("create_") + type;
      EXPECT_EQ(menu_call[create].ToCompactString(),
                std::string(R"({"refused":"Unsupport view model type )") +
                    type + "\"}");
      EXPECT_FALSE(menu_call.Contain(std::string("release_") + type));
      EXPECT_EQ(log.With(std::string("page call refused, no grant of view "
                                     "model type ") +
                         type + " to window sysmenu")
                    .size(),
                1u);
      EXPECT_TRUE(main_call[create]["answered"].IsInteger())
          << main_call[create].ToCompactString();
      EXPECT_EQ(main_call[std::string("release_") + type].ToCompactString(),
                R"({"answered":true})");
    }
    for (const char* command : {"send_message", "status", "unsubscribe"}) {
      SCOPED_TRACE(command);
      EXPECT_EQ(menu_call[command].ToCompactString(),
                R"({"refused":"Unsupport model kCall"})");
      EXPECT_TRUE(main_call[command]["answered"].Contain("code"))
          << main_call[command].ToCompactString();
    }
    EXPECT_EQ(log.With("page call refused, no grant of kCall to window sysmenu")
                  .size(),
              1u);
    EXPECT_EQ(main_call["status"]["answered"]["code"].AsInteger(), 0)
        << main_call["status"].ToCompactString();

    // kChat's open answers the granted page (no photo-answer service here).
    EXPECT_TRUE(reports["main grant"]["seen"]["kChat"].Contain("async_answer"))
        << reports["main grant"]["seen"]["kChat"].ToCompactString();

    // After a reload and after a navigation the new document holds the same
    // callback numbers as the one that asked, and hears only its own answer.
    const std::pair<const char*, const char*> roads[] = {
        {"asked before reload", "reloaded"},
        {"asked before navigation", "navigated back"}};
    for (const auto& [asked, received] : roads) {
      SCOPED_TRACE(received);
      ASSERT_TRUE(reports.count(asked) && reports.count(received));
      EXPECT_EQ(reports[asked]["ids"].ToCompactString(),
                reports[received]["ids"].ToCompactString());
      EXPECT_EQ(reports[asked]["got"].Size(), 0u)
          << reports[asked]["got"].ToCompactString();
      EXPECT_EQ(reports[received]["got"].Size(), 0u)
          << "the old document's answers reached the new one: "
          << reports[received]["got"].ToCompactString();
      EXPECT_EQ(reports[received]["own"]["data"]["message"].ToCompactString(),
                "\"late\"")
          << reports[received]["own"].ToCompactString();
    }

    tavelin::bridge::shutdown_kevda();
    tavelin::bridge::attach_main_thread_app(nullptr);
    app.reset();
  });
}

// The shell grants its own pages the framework's event commands.
class EventsAllowed : public webshell::CommandAuthorizer {
 public:
  webshell::AuthorizationDecision Authorize(
      const webshell::AuthorizationRequest& request) const override {
    if (request.local && request.command.rfind("plugin:event|", 0) == 0)
      return webshell::AuthorizationDecision::Allow();
    return webshell::AuthorizationDecision::Refuse("not allowed");
  }
};

// A document that learns of its own callbacks and of a listener, tells the
// shell ("arrived") and, the first time, reloads; the second document,
// whose callback and listener have the same numbers, waits for two calls of
// them and reports what reached it. It also speaks once with another
// document's token, as page code can by sending the bridge's request event
// itself, and reports the answer.
constexpr char kTokenPage[] = R"(<!DOCTYPE html><title>token</title><script>
const shell = window.__WEBSHELL__;
const got = [];
let heardTwice;
const twice = new Promise((resolve) => { heardTwice = resolve; });
const note = (kind, payload) => {
  got.push([kind, payload]);
  if (got.length >= 2) heardTwice();
};
const answer = shell.transformCallback((p) => note("answer", p));
const forgedAnswer = new Promise((resolve) => {
  window.addEventListener("__webshell_invoke_reply", (e) => {
    const reply = JSON.parse(e.detail);
    if (reply[0] === 424242) resolve(reply);
  });
});
(async () => {
  await shell.event.listen("test://news", (e) => note("event", e.payload));
  const then = await shell.invoke("arrived", {answer});
  if (then === "reload") return location.reload();
  await twice;
  // One more turn of the page's loop for anything queued behind them.
  await new Promise((resolve) => setTimeout(resolve, 0));
  window.dispatchEvent(new CustomEvent("__webshell_invoke_request", {
    detail: JSON.stringify([424242, "arrived", {answer}, "another document"])
  }));
  await shell.invoke("report", {got, forged: await forgedAnswer});
})().catch((e) => shell.invoke("report", {error: String(e)}));
</script>)";

TEST(PageBoundariesTest,
     AnswerSentBeforeTheShellHeardOfTheNextDocumentIsDropped) {
  tavelin::bridge::testing::RunInChildProcess([] {
    std::string error;
    webshell::AppOptions options;
    options.identifier = "com.example.pageboundaries.token";
    std::unique_ptr<webshell::App> app = webshell::App::Create(options, &error);
    ASSERT_TRUE(app) << error;
    webshell::App* app_ptr = app.get();
    app->SetCommandAuthorizer(std::make_shared<EventsAllowed>());

    struct Load {
      uint64_t number = 0;
      std::string token;
      int64_t answer = 0;
    };
    std::vector<Load> loads;  // by arrival
    JsonValue report;
    app->commands().Register(
        "arrived", [&](const webshell::Invocation& call,
                       webshell::CommandResponder responder) {
          std::shared_ptr<webshell::Window> window =
              app_ptr->GetWindow(call.window_label);
          ASSERT_TRUE(window);
          webshell::Window::Impl* w =
              webshell::internal::WindowAccess::Of(*window);
          loads.push_back(
              {call.page_load, w->page_token, call.args["answer"].AsInteger()});
          if (loads.size() == 1) {
            responder.Resolve(JsonValue("reload"));
            return;
          }
          if (loads.size() > 2) {  // the made-up token was let through
            responder.Resolve(JsonValue("stay"));
            return;
          }
          const Load& old_load = loads[0];
          const Load& new_load = loads[1];
          const uint32_t answer = static_cast<uint32_t>(new_load.answer);
          // The web process has committed the new document, and this side
          // is yet to hear of it: what it sends now, through the road every
          // answer and event takes, is the old load's and carries the old
          // document's token.
          w->page_load = old_load.number;
          w->page_token = old_load.token;
          w->app->QueueCallback(w, answer, "\"stale\"");
          w->app->SendCallbacks(w);
          const std::string label = call.window_label;
          w->app->DeliverEvent(&label, "test://news", "\"stale\"");
          w->page_load = new_load.number;
          w->page_token = new_load.token;
          // Once it has heard, it drops the old load's answers itself.
          app_ptr->CallPageCallback(label, old_load.number, answer,
                                    JsonValue("stale by load"));
          app_ptr->CallPageCallback(label, new_load.number, answer,
                                    JsonValue("own"));
          app_ptr->EmitTo(label, "test://news", JsonValue("own"));
          responder.Resolve(JsonValue("deliver"));
        });
    app->commands().Register("report",
                             [&](const webshell::Invocation& call,
                                 webshell::CommandResponder responder) {
                               report = call.args;
                               responder.Resolve(JsonValue());
                               app_ptr->Exit(0);
                             });
    app->RegisterUriScheme("testpage", [](const webshell::SchemeRequest&,
                                          webshell::SchemeResponder responder) {
      webshell::SchemeResponse response;
      response.content_type = "text/html";
      response.body = kTokenPage;
      responder.Respond(std::move(response));
    });
    webshell::WindowOptions window;
    window.url = "testpage://token/page.html";
    ASSERT_TRUE(app->CreateWindow("main", window, &error)) << error;
    EXPECT_EQ(RunWithin(app.get(), 60), 0)
        << "the page did not finish within 60 s";
    ASSERT_FALSE(report.Contain("error")) << report["error"].AsString();

    // Two documents, each with a token of its own, whose callback holds the
    // same number; the made-up token did not pass for the second's.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_NE(loads[0].number, loads[1].number);
    EXPECT_FALSE(loads[0].token.empty());
    EXPECT_FALSE(loads[1].token.empty());
    EXPECT_NE(loads[0].token, loads[1].token);
    EXPECT_EQ(loads[0].answer, loads[1].answer);
    EXPECT_EQ(report["forged"].ToCompactString(),
              R"([424242,null,"invoke refused"])");
    // Of all that was sent, the new document ran only what was its own.
    EXPECT_EQ(report["got"].ToCompactString(),
              R"([["answer","own"],["event","own"]])");
    app.reset();
  });
}

}  // namespace
}  // namespace page_boundaries
