// The framework end to end: real GTK windows and WebKitGTK pages on an X
// server of the test process's own, pages served from a zip package.
#include "webshell/app.h"
#include "webshell/app_test_fixture.h"

namespace webshell::app_test {
namespace {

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

// Counts the engine's scheme requests as they are freed, by wrapping their
// class's finalizer for as long as it lives.
class FreedSchemeRequests {
 public:
  FreedSchemeRequests()
      : klass_(G_OBJECT_CLASS(
            g_type_class_ref(webkit_uri_scheme_request_get_type()))) {
    count_ = 0;
    finalize_ = klass_->finalize;
    klass_->finalize = &Finalize;
  }
  ~FreedSchemeRequests() {
    klass_->finalize = finalize_;
    g_type_class_unref(klass_);
  }
  FreedSchemeRequests(const FreedSchemeRequests&) = delete;
  FreedSchemeRequests& operator=(const FreedSchemeRequests&) = delete;

  int count() const { return count_; }

 private:
  static void Finalize(GObject* object) {
    ++count_;
    finalize_(object);
  }

  GObjectClass* klass_;
  static inline void (*finalize_)(GObject*) = nullptr;
  static inline std::atomic<int> count_{0};
};

// The exit handlers end the workers, and a worker may answer a page's
// request or command as it ends, after the main loop has: the answer has
// nowhere to go and is dropped on the worker, but what the engine lent for
// it must still be given back on the main thread, or it is never freed (the
// leak check at exit finds the request).
TEST_F(AppTest, ARequestAnsweredOnAWorkerAfterTheLoopEndedIsFreed) {
  FreedSchemeRequests freed;
  int requests = 0;
  std::optional<SchemeResponder> held;
  std::optional<CommandResponder> held_command;
  app_->commands().Register(
      "wait", AsyncCommand<>({}, [&](const Invocation&, CommandResponder done) {
        held_command.emplace(std::move(done));
      }));
  ASSERT_TRUE(app_->RegisterUriScheme("held", [&](const SchemeRequest& request,
                                                  SchemeResponder responder) {
    ++requests;
    if (request.uri.find("/slow") != std::string::npos) {
      held.emplace(std::move(responder));
      return;
    }
    SchemeResponse page;
    page.content_type = "text/html";
    page.body = "<script>fetch('/slow'); __WEBSHELL__.invoke('wait');</script>";
    responder.Respond(std::move(page));
  }));
  auto window = OpenPage("main", "held://page/");
  ASSERT_TRUE(window);
  ASSERT_TRUE(RunMainLoopUntil([&] { return held && held_command; }))
      << "the page never asked for /slow or never invoked wait";
  app_->AddRunEventHandler([&](const RunEvent& e) {
    if (e.kind == RunEventKind::kReady) {
      app_->Exit(0);
    } else if (e.kind == RunEventKind::kExit && held && held_command) {
      std::thread([responder = std::move(*held),
                   command = std::move(*held_command)]() mutable {
        SchemeResponse answer;
        answer.body = "late";
        responder.Respond(std::move(answer));
        command.Resolve(JsonValue("late"));
      }).join();
      held.reset();
      held_command.reset();
    }
  });
  EXPECT_EQ(app_->Run(), 0);
  EXPECT_FALSE(held || held_command) << "the exit handler never ran";
  window.reset();
  app_.reset();
  // The engine lets go of its own references as the page goes.
  EXPECT_TRUE(RunMainLoopUntil([&] { return freed.count() >= requests; }))
      << freed.count() << " of the " << requests
      << " requests freed; the late answer's request is still held";
}

}  // namespace
}  // namespace webshell::app_test
