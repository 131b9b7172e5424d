// The framework end to end: real GTK windows and WebKitGTK pages on an X
// server of the test process's own, pages served from a zip package.
#include "webshell/app.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file/file_zipper.h"
#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"
#include "webshell/app_internal.h"
#include "webshell/command_args.h"
#include "webshell/content_provider.h"
#include "webshell/plugins/plugin_page_test_fixture.h"
#include "webshell/testing/main_loop.h"

// Last: the X headers' macros would reach into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace webshell {
namespace {

using base::json::JsonValue;
using testing::RunMainLoopUntil;

constexpr char kCsp[] = "default-src 'self' 'unsafe-inline'";

struct SeenRequest {
  std::string window_label;
  std::string webview_label;
  std::string url;
  bool local;
  std::string command;
};

// Allows the event plugin everywhere and "plugin:test|echo" on local pages
// (with a scope); refuses every other plugin command.
class TestAuthorizer : public CommandAuthorizer {
 public:
  AuthorizationDecision Authorize(
      const AuthorizationRequest& r) const override {
    seen.push_back({std::string(r.window_label), std::string(r.webview_label),
                    std::string(r.url), r.local, std::string(r.command)});
    if (r.command.substr(0, 13) == "plugin:event|")
      return AuthorizationDecision::Allow();
    if (r.command == "plugin:test|echo" && r.local) {
      AuthorizationDecision d = AuthorizationDecision::Allow();
      d.scope_allow.AddaJsonObject(JsonValue("$APPDATA/**"));
      return d;
    }
    return AuthorizationDecision::Refuse("denied by test authority: " +
                                         std::string(r.command));
  }
  mutable std::vector<SeenRequest> seen;
};

std::string MakeFixtureZip(const std::string& dir) {
  std::string page =
      std::string(TAVELIN_SOURCE_DIR) + "/tests/fixtures/webshell/page/";
  base::file::FileZipper::Request request;
  request.overwrite = true;
  request.zip_path = dir + "/content.pkg";
  request.files = {page + "index.html", page + "app.js", page + "style.css"};
  EXPECT_EQ(base::file::ZipFiles(request), 0);
  return request.zip_path;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    AppOptions options;
    options.identifier = "com.example.webshell-test";
    app_ = App::Create(options, &error);
    ASSERT_TRUE(app_) << error;
    auto provider = OpenZipContent(MakeFixtureZip(temp_.path()), &error);
    ASSERT_TRUE(provider) << error;
    ASSERT_TRUE(app_->RegisterUriScheme(
        "halvenor",
        MakeContentSchemeHandler(std::move(provider), {"tavelin", kCsp})));
    app_->SetCommandAuthorizer(authorizer_);
    app_->commands().Register(
        "greet", SyncCommand<std::string>(
                     {"name"}, [this](const Invocation&, std::string name) {
                       ++greet_calls_;
                       return InvokeResult::Ok(JsonValue("hello " + name));
                     }));
    app_->commands().Register("fail", SyncCommand<>({}, [](const Invocation&) {
                                return InvokeResult::Error("it went wrong");
                              }));
    app_->commands().Register(
        "plugin:test|echo",
        SyncCommand<std::string>(
            {"text"}, [](const Invocation& inv, std::string text) {
              JsonValue out(base::json::kJsonObject);
              out.SetJsonObject("text", JsonValue(text));
              out.SetJsonObject("scope", inv.scope_allow);
              out.SetJsonObject("window", JsonValue(inv.window_label));
              return InvokeResult::Ok(out);
            }));
    app_->AddPageLoadHandler([this](Window& w, const PageLoadEvent& e) {
      page_loads_.push_back({w.label(), e.kind, e.error});
    });
  }

  void TearDown() override { app_.reset(); }

  std::shared_ptr<Window> OpenPage(
      const std::string& label,
      const std::string& url = "halvenor://tavelin/") {
    std::string error;
    WindowOptions options;
    options.title = label;
    options.url = url;
    auto window = app_->CreateWindow(label, options, &error);
    EXPECT_TRUE(window) << error;
    if (!window)
      return nullptr;
    EXPECT_TRUE(RunMainLoopUntil([&] {
      return LoadCount(label, PageLoadKind::kFinished) > 0;
    })) << "page of "
        << label << " did not finish loading";
    return window;
  }

  int LoadCount(const std::string& label, PageLoadKind kind) const {
    int n = 0;
    for (const auto& l : page_loads_)
      n += l.label == label && l.kind == kind;
    return n;
  }

  // The JSON of the value of `expression` in the page.
  std::string Eval(Window& window, const std::string& expression) {
    return testing::EvalInPage(window, expression);
  }

  // Awaits the promise of `expression` in the page: {"ok":true,"value":...}
  // or {"ok":false,"error":"..."}.
  JsonValue Await(Window& window, const std::string& expression) {
    return testing::ParseJson(testing::AwaitInPage(window, expression));
  }

  struct PageLoad {
    std::string label;
    PageLoadKind kind;
    std::string error;
  };

  util::file::TempDirForTest temp_;
  std::unique_ptr<App> app_;
  std::shared_ptr<TestAuthorizer> authorizer_ =
      std::make_shared<TestAuthorizer>();
  std::vector<PageLoad> page_loads_;
  int greet_calls_ = 0;
};

TEST_F(AppTest, PageFromZipPackageInvokesCommandAndGetsAnswer) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  std::string greeting;
  ASSERT_TRUE(RunMainLoopUntil([&] {
    greeting = Eval(*window, "window.fixture && window.fixture.greeting");
    return greeting != "null";
  }));
  EXPECT_EQ(greeting, "\"hello zip page\"");
  EXPECT_EQ(Eval(*window, "document.getElementById('status').textContent"),
            "\"bridge ready\"");
  EXPECT_EQ(window->Url(), "halvenor://tavelin/");
}

TEST_F(AppTest, CommandErrorsRejectThePromiseBeforeTheCommandRuns) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  RunMainLoopUntil([&] { return greet_calls_ == 1; });  // the page's own
  int calls = greet_calls_;
  struct Case {
    const char* expression;
    const char* error;
  } cases[] = {
      {"__WEBSHELL__.invoke('greet', {})",
       "missing argument `name` of command `greet`"},
      {"__WEBSHELL__.invoke('greet', {name: 5})",
       "invalid argument `name` of command `greet`: expected a string"},
      {"__WEBSHELL__.invoke('greet', [1, 2])",
       "arguments of greet must be an object"},
      {"__WEBSHELL__.invoke('no_such_command')",
       "command no_such_command not found"},
      {"__WEBSHELL__.invoke('fail')", "it went wrong"},
      {"__WEBSHELL__.invoke('greet', {name: 1n})", "arguments are not JSON"},
  };
  for (const Case& c : cases) {
    JsonValue result = Await(*window, c.expression);
    EXPECT_FALSE(result["ok"].AsBoolean()) << c.expression;
    EXPECT_NE(result["error"].AsString().find(c.error), std::string::npos)
        << c.expression << " -> " << result["error"].AsString();
  }
  EXPECT_EQ(greet_calls_, calls);
  JsonValue ok =
      Await(*window, "__WEBSHELL__.invoke('greet', {name: 'again'})");
  EXPECT_EQ(ok["value"].AsString(), "hello again");
  JsonValue is_error = Await(
      *window, "__WEBSHELL__.invoke('fail').catch((e) => e instanceof Error)");
  EXPECT_TRUE(is_error["value"].AsBoolean());
}

TEST_F(AppTest, PluginCommandsMeetTheAuthority) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  JsonValue allowed =
      Await(*window, "__WEBSHELL__.invoke('plugin:test|echo', {text: 'hi'})");
  ASSERT_TRUE(allowed["ok"].AsBoolean()) << allowed.ToCompactString();
  EXPECT_EQ(allowed["value"]["text"].AsString(), "hi");
  EXPECT_EQ(allowed["value"]["window"].AsString(), "main");
  EXPECT_EQ(allowed["value"]["scope"][0].AsString(), "$APPDATA/**");

  JsonValue refused = Await(
      *window,
      "__WEBSHELL__.invoke('plugin:fs|read_file', {path: '/etc/passwd'})");
  EXPECT_FALSE(refused["ok"].AsBoolean());
  EXPECT_EQ(refused["error"].AsString(),
            "denied by test authority: plugin:fs|read_file");

  ASSERT_FALSE(authorizer_->seen.empty());
  const SeenRequest& last = authorizer_->seen.back();
  EXPECT_EQ(last.command, "plugin:fs|read_file");
  EXPECT_EQ(last.window_label, "main");
  EXPECT_EQ(last.webview_label, "main");
  EXPECT_TRUE(last.local);
  EXPECT_EQ(last.url, "halvenor://tavelin/");

  // Without an authority no plugin command runs, not even an allowed one.
  app_->SetCommandAuthorizer(nullptr);
  JsonValue none =
      Await(*window, "__WEBSHELL__.invoke('plugin:test|echo', {text: 'hi'})");
  EXPECT_FALSE(none["ok"].AsBoolean());
  EXPECT_EQ(none["error"].AsString(), "command plugin:test|echo not allowed");
}

TEST_F(AppTest, AsyncCommandAnswersLaterFromAnotherThread) {
  std::vector<std::thread> threads;
  app_->commands().Register(
      "later", AsyncCommand<int>(
                   {"value"}, [this, &threads](const Invocation&, int value,
                                               CommandResponder done) {
                     // The answer comes once the handler has returned and the
                     // main loop has gone on: a task posted here runs only
                     // then.
                     auto returned = std::make_shared<std::atomic<bool>>(false);
                     EXPECT_TRUE(app_->PostToMainThread(
                         FROM_HERE, [returned] { returned->store(true); }));
                     threads.emplace_back(
                         [value, returned, done = std::move(done)]() mutable {
                           EXPECT_TRUE(base::threading::test::WaitUntil(
                               [&] { return returned->load(); }, 10000));
                           done.Resolve(JsonValue(value * 2));
                         });
                   }));
  app_->commands().Register(
      "forgotten",
      AsyncCommand<>({}, [](const Invocation&, CommandResponder) {}));
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  JsonValue doubled =
      Await(*window, "__WEBSHELL__.invoke('later', {value: 21})");
  EXPECT_EQ(doubled["value"].AsInteger(), 42);
  JsonValue forgotten = Await(*window, "__WEBSHELL__.invoke('forgotten')");
  EXPECT_FALSE(forgotten["ok"].AsBoolean());
  EXPECT_EQ(forgotten["error"].AsString(), "command ended without an answer");
  for (auto& t : threads)
    t.join();
}

TEST_F(AppTest, NativeEventsReachTheListeningPagesTheyAreSentTo) {
  auto a = OpenPage("a");
  auto b = OpenPage("b");
  ASSERT_TRUE(a && b);
  const char* listen =
      "window.got = [],"
      "__WEBSHELL__.event.listen('test://ping', (e) => "
      "window.got.push(e.payload))"
      "  .then((unlisten) => { window.stop = unlisten; return true; })";
  ASSERT_TRUE(Await(*a, listen)["ok"].AsBoolean());
  ASSERT_TRUE(Await(*b, listen)["ok"].AsBoolean());
  ASSERT_TRUE(Await(*b,
                    "__WEBSHELL__.event.once('test://ping', (e) => { "
                    "window.once = (window.once || 0) + 1; })")["ok"]
                  .AsBoolean());

  // Text that would break out of a script if it were pasted into one.
  std::string tricky = "</script>'\"\\ \xe2\x80\xa8 ${x} `";
  JsonValue payload(base::json::kJsonObject);
  payload.SetJsonObject("text", JsonValue(tricky));
  app_->EmitTo("a", "test://ping", payload);
  app_->Emit("test://ping", JsonValue(7));
  std::string got_a, got_b;
  ASSERT_TRUE(RunMainLoopUntil([&] {
    got_a = Eval(*a, "window.got");
    got_b = Eval(*b, "window.got");
    return got_a.find("7") != std::string::npos &&
           got_b.find("7") != std::string::npos;
  }));
  JsonValue list_a, list_b;
  ASSERT_EQ(list_a.ParseFromJson(got_a, got_a.size()), 0);
  ASSERT_EQ(list_b.ParseFromJson(got_b, got_b.size()), 0);
  ASSERT_EQ(list_a.Size(), 2u);
  EXPECT_EQ(list_a[0]["text"].AsString(), tricky);
  EXPECT_EQ(list_a[1].AsInteger(), 7);
  ASSERT_EQ(list_b.Size(), 1u);  // the event aimed at "a" never reached "b"
  EXPECT_EQ(Eval(*b, "window.once"), "1");

  // After unlisten (and for the once-listener after its first event) the
  // page hears nothing more.
  ASSERT_TRUE(Await(*b, "window.stop()")["ok"].AsBoolean());
  app_->Emit("test://ping", JsonValue(8));
  app_->Emit("test://after", JsonValue(0));
  ASSERT_TRUE(Await(*b,
                    "__WEBSHELL__.event.listen('test://after', () => { "
                    "window.after = true; })")["ok"]
                  .AsBoolean());
  app_->Emit("test://after", JsonValue(1));
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return Eval(*b, "window.after === true") == "true"; }));
  EXPECT_EQ(Eval(*b, "window.got.length"), "1");
  EXPECT_EQ(Eval(*b, "window.once"), "1");
}

TEST_F(AppTest, PageCallbacksAreCalledByNumber) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  // What a plugin's page script does: hand a callback to native code by
  // number, here as an event listener and as a plain callback.
  JsonValue ids = Await(*window, R"JS((() => {
    const g = window.__WEBSHELL__;
    window.lines = [];
    window.progress = [];
    const listener = g.transformCallback((e) => window.lines.push(e.payload.message));
    const once = g.transformCallback((p) => window.progress.push(p), true);
    return g.invoke('plugin:event|listen',
                    {event: 'log://log', target: {kind: 'Any'}, handler: listener})
        .then((eventId) => ({listener, once, eventId}));
  })())JS");
  ASSERT_TRUE(ids["ok"].AsBoolean()) << ids.ToCompactString();
  uint32_t once = static_cast<uint32_t>(ids["value"]["once"].AsInteger());
  EXPECT_EQ(ids["value"]["eventId"].AsInteger(),
            ids["value"]["listener"].AsInteger());

  JsonValue line(base::json::kJsonObject);
  line.SetJsonObject("message", JsonValue("started"));
  app_->Emit("log://log", line);
  app_->CallPageCallback("main", once, JsonValue(50));
  app_->CallPageCallback("main", once, JsonValue(100));  // gone after one call
  app_->CallPageCallback("main", 9999, JsonValue(1));    // never made
  ASSERT_TRUE(RunMainLoopUntil([&] {
    return Eval(*window, "window.lines.length + window.progress.length") == "2";
  }));
  testing::RunMainLoopFor(200);
  EXPECT_EQ(Eval(*window, "window.lines"), "[\"started\"]");
  EXPECT_EQ(Eval(*window, "window.progress"), "[50]");
}

TEST_F(AppTest, BurstsOfPageCallbacksKeepTheirOrderAroundEvents) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  JsonValue ids = Await(*window, R"JS((() => {
    const g = window.__WEBSHELL__;
    window.seq = [];
    const callback = g.transformCallback((p) => window.seq.push(p));
    const listener = g.transformCallback((e) => window.seq.push(e.payload));
    window.forged = g.transformCallback(() => window.seq.push('forged'));
    return g.invoke('plugin:event|listen',
                    {event: 'test://mid', target: {kind: 'Any'}, handler: listener})
        .then(() => ({callback}));
  })())JS");
  ASSERT_TRUE(ids["ok"].AsBoolean()) << ids.ToCompactString();
  const uint32_t callback =
      static_cast<uint32_t>(ids["value"]["callback"].AsInteger());

  // As the library calls back: from its own thread, many in one turn of the
  // main loop, with an event in the middle; the page sees them in the order
  // they were made.
  auto call = [&](int from, int to) {
    std::thread caller([&] {
      for (int i = from; i < to; ++i)
        app_->CallPageCallback("main", callback, JsonValue(i));
    });
    caller.join();
  };
  call(0, 20);
  app_->Emit("test://mid", JsonValue("E"));
  call(20, 40);
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return Eval(*window, "window.seq.length") == "41"; }));
  std::string expected = "[";
  for (int i = 0; i < 40; ++i) {
    if (i == 20)
      expected += "\"E\",";
    expected += std::to_string(i) + (i < 39 ? "," : "]");
  }
  EXPECT_EQ(Eval(*window, "window.seq"), expected);

  // Page code cannot call its own callbacks through the native entry point.
  Eval(*window,
       "window.__WEBSHELL__.__dispatchCallbacks('guess', "
       "JSON.stringify([[window.forged, 1]]))");
  testing::RunMainLoopFor(100);
  EXPECT_EQ(Eval(*window, "window.seq.length"), "41");
}

TEST_F(AppTest, AnAwaitedAnswerIsTakenBeforeALaterCallOfTheSameBurst) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  // A page that awaits an answer and then takes it, beside a listener of
  // newer news: the answer, made first, must be taken first, as when each
  // call came on its own.
  JsonValue ids = Await(*window, R"JS((() => {
    const g = window.__WEBSHELL__;
    window.seq = [];
    let answered;
    const answer = new Promise((resolve) => { answered = resolve; });
    (async () => {
      const value = await answer;
      await null;
      window.seq.push('took ' + value);
    })();
    const answerCallback = g.transformCallback((p) => answered(p));
    const newsCallback = g.transformCallback((p) => window.seq.push('news ' + p));
    const listener = g.transformCallback((e) => window.seq.push('event ' + e.payload));
    return g.invoke('plugin:event|listen',
                    {event: 'test://news', target: {kind: 'Any'}, handler: listener})
        .then(() => ({answerCallback, newsCallback}));
  })())JS");
  ASSERT_TRUE(ids["ok"].AsBoolean()) << ids.ToCompactString();
  const auto id = [&](const char* name) {
    return static_cast<uint32_t>(ids["value"][name].AsInteger());
  };
  std::thread caller([&] {
    app_->CallPageCallback("main", id("answerCallback"), JsonValue("old"));
    app_->CallPageCallback("main", id("newsCallback"), JsonValue("new"));
  });
  caller.join();
  app_->Emit("test://news", JsonValue("newer"));
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return Eval(*window, "window.seq.length") == "3"; }));
  EXPECT_EQ(Eval(*window, "window.seq"),
            R"(["took old","news new","event newer"])");
}

TEST_F(AppTest, PageEventsReachNativeListeners) {
  auto a = OpenPage("a");
  auto b = OpenPage("b");
  ASSERT_TRUE(a && b);
  std::vector<std::string> heard_a, heard_b;
  EXPECT_NE(app_->Listen("a", "test://note",
                         [&](const Event& e) { heard_a.push_back(e.payload); }),
            0u);
  EXPECT_NE(app_->Listen("b", "test://note",
                         [&](const Event& e) { heard_b.push_back(e.payload); }),
            0u);
  EXPECT_EQ(app_->Listen("nobody", "test://note", [](const Event&) {}), 0u);

  ASSERT_TRUE(
      Await(*a, "__WEBSHELL__.event.emitTo('b', 'test://note', {n: 1})")["ok"]
          .AsBoolean());
  ASSERT_TRUE(RunMainLoopUntil([&] { return heard_b.size() == 1; }));
  EXPECT_EQ(heard_b[0], "{\"n\":1}");
  EXPECT_TRUE(heard_a.empty());

  ASSERT_TRUE(Await(*a, "__WEBSHELL__.event.emit('test://note', [2])")["ok"]
                  .AsBoolean());
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return heard_a.size() == 1 && heard_b.size() == 2; }));
  EXPECT_EQ(heard_a[0], "[2]");

  JsonValue bad = Await(*a, "__WEBSHELL__.event.emit('no spaces allowed', 1)");
  EXPECT_FALSE(bad["ok"].AsBoolean());
  EXPECT_EQ(bad["error"].AsString(), "invalid event name");
}

TEST_F(AppTest, PageGlobalCannotBeReplacedOrRedefined) {
  // A page start-up script adds its object the way the plugin scripts do.
  app_->AddPageScript(
      "Object.defineProperty(window.__WEBSHELL__, 'sample', {value: "
      "Object.freeze({kind: 'plugin'}), writable: false, enumerable: false, "
      "configurable: false});",
      ScriptFrames::kAllFrames);
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  JsonValue result = Await(*window, R"JS((() => {
    const g = window.__WEBSHELL__;
    const out = {};
    const attempt = (name, f) => {
      try { f(); out[name] = 'no error'; } catch (e) { out[name] = 'threw'; }
    };
    attempt('assign_global', () => { 'use strict'; window.__WEBSHELL__ = {}; });
    attempt('redefine_global', () => Object.defineProperty(window, '__WEBSHELL__', {value: {}}));
    attempt('delete_global', () => { 'use strict'; delete window.__WEBSHELL__; });
    attempt('assign_invoke', () => { 'use strict'; g.invoke = () => 1; });
    attempt('redefine_invoke', () => Object.defineProperty(g, 'invoke', {value: () => 1}));
    attempt('assign_listen', () => { 'use strict'; g.event.listen = () => 1; });
    attempt('redefine_plugin', () => Object.defineProperty(g, 'sample', {value: {}}));
    attempt('assign_plugin_member', () => { 'use strict'; g.sample.kind = 'fake'; });
    attempt('add_member', () => { 'use strict'; g.added = 1; });
    out.same_global = window.__WEBSHELL__ === g;
    out.invoke_type = typeof g.invoke;
    out.plugin_kind = g.sample.kind;
    out.labels = g.window.label + '/' + g.webview.label;
    return out;
  })())JS");
  ASSERT_TRUE(result["ok"].AsBoolean()) << result.ToCompactString();
  const JsonValue& out = result["value"];
  for (const char* attempt :
       {"assign_global", "redefine_global", "delete_global", "assign_invoke",
        "redefine_invoke", "assign_listen", "redefine_plugin",
        "assign_plugin_member", "add_member"}) {
    EXPECT_EQ(out[attempt].AsString(), "threw") << attempt;
  }
  EXPECT_TRUE(out["same_global"].AsBoolean());
  EXPECT_EQ(out["invoke_type"].AsString(), "function");
  EXPECT_EQ(out["plugin_kind"].AsString(), "plugin");
  EXPECT_EQ(out["labels"].AsString(), "main/main");
}

TEST_F(AppTest, MessagesWithoutTheInvokeKeyAreRefused) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  RunMainLoopUntil([&] { return greet_calls_ == 1; });
  int calls = greet_calls_;
  // The channel lives in the bridge's own script world: page code finds
  // nothing to post a forged message to.
  JsonValue forged =
      Await(*window,
            "window.webkit.messageHandlers.__webshell_invoke.postMessage("
            "  JSON.stringify({k: 'guess', c: 'greet', a: {name: 'forged'}}))");
  EXPECT_FALSE(forged["ok"].AsBoolean());
  EXPECT_EQ(forged["error"].AsString().find("undefined"), 0u)
      << forged["error"].AsString();
  EXPECT_EQ(greet_calls_, calls);
}

TEST_F(AppTest, SchemeServesThePackageAndNothingOutsideIt) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  // The engine resolves "." and ".." segments itself, escaped or not, so
  // most attempts reach the scheme as paths inside the package; whatever
  // still carries an escape out is refused. None of them is ever served.
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/app.js", 200, "text/javascript"},
      {"/style.css", 200, "text/css"},
      {"/missing.js", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/a/%2e%2e/%2e%2e/app.js", 200, "text/javascript"},
      {"/%2E%2E%2Fsecret.txt", 403, nullptr},
      {"/..%5Csecret.txt", 403, nullptr},
  };
  for (const Case& c : cases) {
    JsonValue r =
        Await(*window, std::string("fetch('halvenor://tavelin") + c.path +
                           "').then((r) => ({status: r.status, type: "
                           "r.headers.get('content-type'),"
                           " csp: r.headers.get('content-security-policy')}))");
    ASSERT_TRUE(r["ok"].AsBoolean()) << c.path << " " << r.ToCompactString();
    EXPECT_EQ(r["value"]["status"].AsInteger(), c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(r["value"]["type"].AsString(), c.type) << c.path;
      EXPECT_EQ(r["value"]["csp"].AsString(), kCsp) << c.path;
    }
  }
}

// The exit handlers end worker threads; a worker that posted work here and
// waits for its answer must get one (a broken promise) rather than wait for a
// main loop that has ended, or the exit handler joining it never returns.
TEST_F(AppTest, WorkersWaitingForTheMainThreadAtExitAreReleased) {
  std::atomic<bool> posting{false};
  std::atomic<bool> released{false};
  std::atomic<bool> accepted{false};
  std::thread worker;
  app_->AddRunEventHandler([&](const RunEvent& e) {
    if (e.kind == RunEventKind::kReady) {
      app_->Exit(0);
    } else if (e.kind == RunEventKind::kExit) {
      // As a worker woken at the moment of quitting does: post and wait.
      worker = std::thread([&] {
        auto request = std::make_unique<std::promise<int>>();
        std::future<int> answer = request->get_future();
        posting = true;
        accepted = app_->PostToMainThread(
            FROM_HERE, [request = std::move(request)]() mutable {
              request->set_value(1);
            });
        try {
          answer.get();
        } catch (const std::future_error&) {
        }
        released = true;
      });
      // Checked after Run: the worker is released while the exit runs.
      base::threading::test::WaitUntil([&] { return released.load(); }, 10000);
      EXPECT_TRUE(posting);
    }
  });
  EXPECT_EQ(app_->Run(), 0);
  EXPECT_TRUE(released) << "the worker still waits for the ended main loop";
  EXPECT_FALSE(accepted);
  // Released at the latest when the application goes.
  app_.reset();
  worker.join();
}

}  // namespace
}  // namespace webshell

// Present when a sanitizer's allocator runs the heap.
extern "C" size_t __sanitizer_get_current_allocated_bytes()
    __attribute__((weak));

namespace webshell {
namespace {

// The bytes this process holds now: on a sanitizer's heap, what it counts as
// allocated (its quarantine of freed blocks would swamp the resident size);
// otherwise the resident size.
int64_t HeldBytes() {
  if (&__sanitizer_get_current_allocated_bytes)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(AppTest, LargePackageEntryReachesThePageWithoutBeingHeldWhole) {
  // 160 MiB of zeros, inflated from a package of a few hundred KiB.
  constexpr int64_t kSize = 160ll << 20;
  const std::string dir = temp_.path() + "/big";
  ASSERT_TRUE(util::file::EnsureDirExist(dir));
  std::ofstream(dir + "/index.html") << "<!doctype html><p>big</p>";
  { std::ofstream(dir + "/big.bin"); }
  ASSERT_EQ(::truncate((dir + "/big.bin").c_str(), kSize), 0);
  base::file::FileZipper::Request request;
  request.zip_path = temp_.path() + "/big.pkg";
  request.files = {dir + "/index.html", dir + "/big.bin"};
  ASSERT_EQ(base::file::ZipFiles(request), 0);
  util::file::RemoveFile(dir + "/big.bin");
  std::string error;
  auto provider = OpenZipContent(request.zip_path, &error);
  ASSERT_TRUE(provider) << error;
  ASSERT_TRUE(app_->RegisterUriScheme(
      "grosspkg", MakeContentSchemeHandler(std::move(provider), {"pkg", ""})));
  auto window = OpenPage("big", "grosspkg://pkg/");
  ASSERT_TRUE(window);

  // The page reads the body through and throws it away; what the process
  // holds meanwhile is looked at every few milliseconds.
  const int64_t before = HeldBytes();
  ASSERT_GT(before, 0);
  int64_t peak = before;
  testing::StartInPage(*window, R"JS(fetch('/big.bin').then(async (r) => {
    const reader = r.body.getReader();
    let n = 0;
    for (;;) {
      const {done, value} = await reader.read();
      if (done) return n;
      n += value.length;
    }
  }))JS");
  std::string answer;
  ASSERT_TRUE(RunMainLoopUntil(
      [&] {
        peak = std::max(peak, HeldBytes());
        answer = testing::SettledInPage(*window);
        return !answer.empty();
      },
      60000));
  JsonValue read = testing::ParseJson(answer);
  ASSERT_TRUE(read["ok"].AsBoolean()) << answer;
  EXPECT_EQ(read["value"].AsInteger(), kSize);
  // Held whole, the entry alone would be kSize more. On a loaded machine
  // tens of MiB have been seen in flight between the inflater and a page
  // that reads slowly: the bound is half the entry, far from both.
  EXPECT_LT(peak - before, kSize / 2)
      << "bytes more at the peak while serving " << kSize;
}

TEST_F(AppTest, PagesOfOtherOriginsMayNotInvokeAppCommands) {
  auto window = OpenPage("third", "data:text/html,<p>elsewhere</p>");
  ASSERT_TRUE(window);
  EXPECT_EQ(Eval(*window, "typeof window.__WEBSHELL__"), "\"object\"");
  JsonValue app_command =
      Await(*window, "__WEBSHELL__.invoke('greet', {name: 'x'})");
  EXPECT_FALSE(app_command["ok"].AsBoolean());
  EXPECT_EQ(app_command["error"].AsString(),
            "command greet not allowed on pages of other origins");
  JsonValue plugin =
      Await(*window, "__WEBSHELL__.invoke('plugin:test|echo', {text: 'x'})");
  EXPECT_FALSE(plugin["ok"].AsBoolean());
  ASSERT_FALSE(authorizer_->seen.empty());
  EXPECT_FALSE(authorizer_->seen.back().local);
  EXPECT_EQ(authorizer_->seen.back().url.substr(0, 5), "data:");
}

TEST_F(AppTest, WebProcessEndIsReported) {
  auto window = OpenPage("main");
  ASSERT_TRUE(window);
  window->TerminateWebProcess();
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return LoadCount("main", PageLoadKind::kCrashed) == 1; }));
  EXPECT_EQ(page_loads_.back().error, "terminated");
  // The window survives its page and loads again.
  window->Reload();
  EXPECT_TRUE(RunMainLoopUntil(
      [&] { return LoadCount("main", PageLoadKind::kFinished) == 2; }));
}

TEST_F(AppTest, WindowsAreFoundByLabelAndCloseUnlessPrevented) {
  std::vector<std::pair<std::string, WindowEventKind>> events;
  bool keep_open = true;
  app_->AddWindowEventHandler([&](Window& w, const WindowEvent& e) {
    events.emplace_back(w.label(), e.kind);
    if (e.kind == WindowEventKind::kCloseRequested && keep_open)
      e.PreventClose();
  });
  std::string error;
  WindowOptions options;
  options.title = "First";
  options.webview_label = "first-view";
  options.size = {640, 480};
  auto window = app_->CreateWindow("first", options, &error);
  ASSERT_TRUE(window) << error;
  EXPECT_EQ(app_->GetWindow("first"), window);
  EXPECT_EQ(app_->GetWindow("first-view"), window);
  EXPECT_FALSE(app_->CreateWindow("first", options, &error));
  EXPECT_FALSE(
      app_->CreateWindow("other", options, &error));  // view label taken
  EXPECT_EQ(window->Title(), "First");
  ASSERT_TRUE(RunMainLoopUntil(
      [&] { return window->IsVisible() && window->NativeHandle() != 0; }));

  auto seen = [&](WindowEventKind kind) {
    return std::count(events.begin(), events.end(),
                      std::make_pair(std::string("first"), kind));
  };
  EXPECT_EQ(seen(WindowEventKind::kCreated), 1);
  EXPECT_GE(seen(WindowEventKind::kShown), 1);

  window->Hide();
  EXPECT_FALSE(window->IsVisible());
  EXPECT_GE(seen(WindowEventKind::kHidden), 1);
  window->Show();

  window->Close();
  EXPECT_EQ(seen(WindowEventKind::kCloseRequested), 1);
  EXPECT_TRUE(window->IsAlive());

  keep_open = false;
  window->Close();
  EXPECT_FALSE(window->IsAlive());
  EXPECT_EQ(seen(WindowEventKind::kDestroyed), 1);
  EXPECT_EQ(app_->GetWindow("first"), nullptr);
  EXPECT_TRUE(app_->Windows().empty());
  window->Show();  // a destroyed window ignores what it is asked
  EXPECT_FALSE(window->IsVisible());
  EXPECT_TRUE(app_->CreateWindow("first", options, &error)) << error;
}

TEST_F(AppTest, GeometryChangesAreReported) {
  std::vector<WindowEvent> events;
  app_->AddWindowEventHandler([&](Window&, const WindowEvent& e) {
    if (e.kind == WindowEventKind::kMoved ||
        e.kind == WindowEventKind::kResized)
      events.push_back(e);
  });
  auto has = [&](WindowEventKind kind, auto match) {
    return std::any_of(events.begin(), events.end(), [&](const WindowEvent& e) {
      return e.kind == kind && match(e);
    });
  };
  std::string error;
  WindowOptions options;
  options.position = Position{10, 20};
  options.size = {300, 200};
  auto window = app_->CreateWindow("geometry", options, &error);
  ASSERT_TRUE(window) << error;
  ASSERT_TRUE(RunMainLoopUntil([&] {
    return has(WindowEventKind::kResized, [](const WindowEvent& e) {
      return e.size == Size{300, 200};
    });
  }));
  window->SetSize({420, 260});
  window->SetPosition({50, 60});
  EXPECT_TRUE(RunMainLoopUntil([&] {
    return has(WindowEventKind::kResized,
               [](const WindowEvent& e) {
                 return e.size == Size{420, 260};
               }) &&
           has(WindowEventKind::kMoved, [](const WindowEvent& e) {
             return e.position == Position{50, 60};
           });
  }));
  EXPECT_EQ(window->InnerSize(), (Size{420, 260}));
  EXPECT_EQ(window->ScaleFactor(), 1.0);
}

// A drag source of its own on the test's X server: it speaks the drag
// protocol to the window under test as another program would, so the
// toolkit, the web engine and the page all take part as in a real drag.
class XdndSource {
 public:
  explicit XdndSource(std::string uri_list) : uri_list_(std::move(uri_list)) {
    x_ = XOpenDisplay(nullptr);
    if (!x_)
      return;
    window_ =
        XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
    selection_ = Intern("XdndSelection");
    XSetSelectionOwner(x_, selection_, window_, CurrentTime);
    XFlush(x_);
  }
  ~XdndSource() {
    if (!x_)
      return;
    XDestroyWindow(x_, window_);
    XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }

  void Enter(::Window target, const std::vector<std::string>& types) {
    long data[5] = {static_cast<long>(window_), 5L << 24, 0, 0, 0};
    for (size_t i = 0; i < types.size() && i < 3; ++i)
      data[2 + i] = static_cast<long>(Intern(types[i].c_str()));
    Send(target, "XdndEnter", data);
  }
  // At `x`, `y` of the root window; waits for the target's answer.
  bool MoveTo(::Window target, int x, int y) {
    const int before = statuses_;
    long data[5] = {static_cast<long>(window_), 0, (long{x} << 16) | y,
                    CurrentTime, static_cast<long>(Intern("XdndActionCopy"))};
    Send(target, "XdndPosition", data);
    return testing::RunMainLoopUntil([&] {
      Serve();
      return statuses_ > before;
    });
  }
  void Leave(::Window target) {
    long data[5] = {static_cast<long>(window_), 0, 0, 0, 0};
    Send(target, "XdndLeave", data);
  }
  void Drop(::Window target) {
    long data[5] = {static_cast<long>(window_), 0, CurrentTime, 0, 0};
    Send(target, "XdndDrop", data);
  }
  // Answers the target's requests for the data; notes its replies.
  void Serve() {
    while (XPending(x_)) {
      XEvent e;
      XNextEvent(x_, &e);
      if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == Intern("text/uri-list")) {
          XChangeProperty(
              x_, r.requestor, r.property, r.target, 8, PropModeReplace,
              reinterpret_cast<const unsigned char*>(uri_list_.data()),
              static_cast<int>(uri_list_.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(x_, r.requestor, False, NoEventMask, &reply);
        XFlush(x_);
      } else if (e.type == ClientMessage) {
        if (e.xclient.message_type == Intern("XdndStatus"))
          ++statuses_;
        else if (e.xclient.message_type == Intern("XdndFinished"))
          finished_ = true;
      }
    }
  }
  bool finished() const { return finished_; }

 private:
  Atom Intern(const char* name) { return XInternAtom(x_, name, False); }
  void Send(::Window target, const char* type, const long (&data)[5]) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = Intern(type);
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i)
      e.xclient.data.l[i] = data[i];
    XSendEvent(x_, target, False, NoEventMask, &e);
    XFlush(x_);
  }

  std::string uri_list_;
  Display* x_ = nullptr;
  ::Window window_ = 0;
  Atom selection_ = 0;
  int statuses_ = 0;
  bool finished_ = false;
};

TEST_F(AppTest, FilesDraggedOverAWebViewAreItsRunEventsAndReachThePage) {
  std::vector<std::string> events;
  app_->AddRunEventHandler([&](const RunEvent& e) {
    if (e.kind == RunEventKind::kWebviewEvent)
      events.push_back(e.label + " " + DebugText(e.webview_event));
  });
  // The page takes the drop itself, and counts what it was shown.
  app_->AddPageScript(
      "window.__drag = [];"
      "for (const t of ['dragenter', 'dragover', 'dragleave', 'drop'])"
      "  document.addEventListener(t, e => {"
      "    if (window.__drag[window.__drag.length - 1] !== t)"
      "      window.__drag.push(t);"
      "    e.preventDefault();"
      "  }, true);",
      ScriptFrames::kTopFrame);
  auto window = OpenPage("drop");
  ASSERT_TRUE(window);
  Window::Impl* w = internal::WindowAccess::Of(*window);
  GdkWindow* top = gtk_widget_get_window(w->window);
  const ::Window target = GDK_WINDOW_XID(top);
  // The root position of a point of the view.
  auto root_of = [&](int x, int y) {
    int tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w->view), w->window, x, y, &tx,
                                     &ty);
    gdk_window_get_origin(top, &ox, &oy);
    return std::pair<int, int>{ox + tx, oy + ty};
  };
  auto seen = [&](size_t n) {
    return RunMainLoopUntil([&] { return events.size() >= n; }, 10000);
  };

  {
    XdndSource source(
        "file:///tmp/a%20b.png\r\nhttps://example.com/not-a-file\r\n"
        "file:///tmp/c.txt\r\n");
    ASSERT_TRUE(source.ok());
    source.Enter(target, {"text/uri-list"});
    auto [x1, y1] = root_of(10, 20);
    ASSERT_TRUE(source.MoveTo(target, x1, y1));
    ASSERT_TRUE(seen(1));
    auto [x2, y2] = root_of(30, 45);
    ASSERT_TRUE(source.MoveTo(target, x2, y2));
    ASSERT_TRUE(seen(2));
    source.Drop(target);
    ASSERT_TRUE(seen(3));
    EXPECT_TRUE(RunMainLoopUntil([&] {
      source.Serve();
      return source.finished();
    }));
    // The toolkit's leave before the drop is no leave of the drag.
    testing::RunMainLoopFor(200);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "drop DragDrop(Enter { paths: [\"/tmp/a b.png\", "
                        "\"/tmp/c.txt\"], position: (10, 20) })",
                        "drop DragDrop(Over { position: (30, 45) })",
                        "drop DragDrop(Drop { paths: [\"/tmp/a b.png\", "
                        "\"/tmp/c.txt\"], position: (30, 45) })",
                    }));
  // The web engine still showed the page the drag, from its start to the
  // drop (what comes between is the engine's own business).
  EXPECT_TRUE(RunMainLoopUntil([&] {
    const std::string drag = Eval(*window, "window.__drag.join(' ')");
    return drag.rfind("\"dragenter ", 0) == 0 && drag.size() > 6 &&
           drag.substr(drag.size() - 6) == " drop\"";
  })) << Eval(*window, "window.__drag.join(' ')");

  // A drag without files enters with none and leaves.
  events.clear();
  {
    XdndSource source("");
    ASSERT_TRUE(source.ok());
    source.Enter(target, {"text/plain"});
    auto [x, y] = root_of(5, 6);
    ASSERT_TRUE(source.MoveTo(target, x, y));
    ASSERT_TRUE(seen(1));
    source.Leave(target);
    ASSERT_TRUE(seen(2));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "drop DragDrop(Enter { paths: [], position: (5, 6) })",
                        "drop DragDrop(Leave)"}));
}

TEST_F(AppTest, RunEndsWithTheExitCodeAndLaterPostsAreDropped) {
  std::vector<std::string> run_events;
  std::vector<int> order;
  std::thread poster;
  bool prevent_once = true;
  app_->AddRunEventHandler([&](const RunEvent& e) {
    switch (e.kind) {
      case RunEventKind::kReady:
        run_events.push_back("ready");
        // Work posted from other threads runs on the main thread in posting
        // order.
        poster = std::thread([&] {
          for (int i = 0; i < 100; ++i) {
            app_->PostToMainThread(FROM_HERE, [&order, i, this] {
              EXPECT_TRUE(app_->IsMainThread());
              order.push_back(i);
            });
          }
          app_->Exit(5);  // prevented
          app_->Exit(3);
        });
        break;
      case RunEventKind::kExitRequested:
        run_events.push_back("exit-requested " +
                             std::to_string(e.exit_code.value_or(-1)));
        if (prevent_once) {
          prevent_once = false;
          e.PreventExit();
        }
        break;
      case RunEventKind::kExit:
        run_events.push_back("exit " +
                             std::to_string(e.exit_code.value_or(-1)));
        break;
      case RunEventKind::kWebviewEvent:
        break;
    }
  });
  int code = app_->Run();
  poster.join();
  EXPECT_EQ(code, 3);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[i], i);
  EXPECT_EQ(run_events,
            (std::vector<std::string>{"ready", "exit-requested 5",
                                      "exit-requested 3", "exit 3"}));
  bool ran = false;
  EXPECT_FALSE(app_->PostToMainThread(FROM_HERE, [&] { ran = true; }));
  testing::RunMainLoopFor(50);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace webshell
