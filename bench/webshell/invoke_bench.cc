// Command bridge round trips: a page invokes a trivial native command and
// awaits its answer, one call after the other, in a real WebKitGTK view on
// an X server of the benchmark's own. The peer is the plain road the bridge
// is measured against: page code posting straight to a channel of its own
// world, with the key in its message, and native code running the same
// command road on it. The same road run from the bridge's script world
// shows what the world alone costs.
#include <webkit2/webkit2.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/app_internal.h"
#include "webshell/page_script.h"
#include "webshell/testing/main_loop.h"
#include "webshell/testing/xvfb_server.h"

namespace {

using webshell::App;

constexpr char kDirectChannel[] = "bench_direct";

// The peer's native end: the message parsed, its key compared, the command
// run through the framework's road and the answer given back.
gboolean OnDirectMessage(WebKitUserContentManager*,
                         JSCValue* value,
                         WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto* w = static_cast<webshell::Window::Impl*>(data);
  gchar* text = jsc_value_to_string(value);
  base::json::JsonValue message;
  std::string_view view(text ? text : "");
  if (message.ParseFromJson(view.data(), view.size()) != 0)
    message = base::json::JsonValue();
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webshell::CommandResponder responder(
      [reply, context](webshell::InvokeResult r) {
        if (r.ok()) {
          std::string answer = r.value().ToCompactString();
          JSCValue* out = jsc_value_new_string(context, answer.c_str());
          webkit_script_message_reply_return_value(reply, out);
          g_object_unref(out);
        } else {
          webkit_script_message_reply_return_error_message(reply,
                                                           r.error().c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
  if (!message.IsObject() || message["k"].AsString() != "bench-key") {
    responder.Reject("invoke refused");
    return TRUE;
  }
  base::json::JsonValue args = message["a"];
  if (args.IsNull())
    args = base::json::JsonValue(base::json::kJsonObject);
  w->app->HandleInvoke(w, message["c"].AsString(), std::move(args),
                       std::move(responder));
  return TRUE;
}

struct Setup {
  bool batch_done = false;
  std::unique_ptr<webshell::testing::TestDisplay> display;
  std::unique_ptr<App> app;
  std::shared_ptr<webshell::Window> window;
};

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup();
    std::string error;
    s->display = webshell::testing::TestDisplay::Start(&error);
    if (!s->display) {
      std::fprintf(stderr, "no display: %s\n", error.c_str());
      std::exit(1);
    }
    s->app = App::Create({}, &error);
    if (!s->app) {
      std::fprintf(stderr, "no app: %s\n", error.c_str());
      std::exit(1);
    }
    s->app->RegisterUriScheme("bench", [](const webshell::SchemeRequest&,
                                          webshell::SchemeResponder responder) {
      webshell::SchemeResponse page;
      page.content_type = "text/html";
      page.body = "<!doctype html><title>bench</title><p>bench</p>";
      responder.Respond(std::move(page));
    });
    s->app->commands().Register("ping", [](const webshell::Invocation& inv,
                                           webshell::CommandResponder done) {
      done.Resolve(inv.args["n"]);
    });
    s->app->commands().Register(
        "batch_done",
        [s](const webshell::Invocation&, webshell::CommandResponder done) {
          s->batch_done = true;
          done.Resolve();
        });
    bool loaded = false;
    s->app->AddPageLoadHandler(
        [&loaded](webshell::Window&, const webshell::PageLoadEvent& e) {
          if (e.kind == webshell::PageLoadKind::kFinished)
            loaded = true;
        });
    webshell::WindowOptions options;
    options.url = "bench://page/";
    s->window = s->app->CreateWindow("main", options, &error);
    if (!s->window ||
        !webshell::testing::RunMainLoopUntil([&] { return loaded; })) {
      std::fprintf(stderr, "page did not load\n");
      std::exit(1);
    }
    // The peer's channel, in the page's own world, and the page loaded
    // again so that it has it from the start.
    webshell::Window::Impl* w =
        webshell::internal::WindowAccess::Of(*s->window);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, kDirectChannel, nullptr);
    std::string signal =
        std::string("script-message-with-reply-received::") + kDirectChannel;
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(OnDirectMessage),
                     w);
    // The same channel in the bridge's script world, for the same road run
    // from there.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        w->content, kDirectChannel, webshell::internal::kBridgeWorld);
    loaded = false;
    s->window->Reload();
    if (!webshell::testing::RunMainLoopUntil([&] { return loaded; })) {
      std::fprintf(stderr, "page did not load again\n");
      std::exit(1);
    }
    return s;
  }();
  return *setup;
}

// The page's invoke through the framework's bridge.
constexpr char kBridgeInvoke[] =
    "const call = (c, a) => __WEBSHELL__.invoke(c, a);";
// The peer: the invoke of a page global that posts its own message,
// key included, straight to the channel, as the bridge did before it moved
// to a script world of its own.
constexpr char kDirectInvoke[] =
    "const channel = window.webkit.messageHandlers.bench_direct;"
    "const post = channel.postMessage.bind(channel);"
    "const call = (c, a) => {"
    "  const text = JSON.stringify({k: 'bench-key', c: c, a: a});"
    "  return new Promise((resolve, reject) => {"
    "    post(text).then((reply) => {"
    "      let value;"
    "      try { value = JSON.parse(reply); }"
    "      catch (e) { reject(new Error('malformed answer of ' + c)); return; }"
    "      resolve(value);"
    "    }, (e) => reject(new Error(e.message)));"
    "  });"
    "};";

// Runs `count` sequential round trips through `invoke` (a script defining
// `call(command, args)`) in the page and waits for the last.
bool RoundTrips(Setup& s,
                const char* invoke,
                int count,
                const char* world = nullptr) {
  s.batch_done = false;
  std::string script = std::string("(async () => {") + invoke +
                       "  for (let i = 0; i < " + std::to_string(count) +
                       "; ++i)"
                       "    await call('ping', {n: i});"
                       "  await call('batch_done', {});"
                       "})(); true";
  if (world) {
    webkit_web_view_evaluate_javascript(
        webshell::internal::WindowAccess::Of(*s.window)->view, script.c_str(),
        -1, world, nullptr, nullptr, nullptr, nullptr);
  } else {
    s.window->EvaluateScript(script);
  }
  return webshell::testing::RunMainLoopUntil([&] { return s.batch_done; });
}

void RunBatches(benchmark::State& state,
                const char* invoke,
                const char* world = nullptr) {
  Setup& s = Shared();
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!RoundTrips(s, invoke, batch, world)) {
      state.SkipWithError("round trips did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  RunBatches(state, kBridgeInvoke);
}
BENCHMARK(BM_InvokeRoundTrip)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DirectChannelRoundTrip(benchmark::State& state) {
  RunBatches(state, kDirectInvoke);
}
BENCHMARK(BM_DirectChannelRoundTrip)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DirectChannelFromBridgeWorld(benchmark::State& state) {
  RunBatches(state, kDirectInvoke, webshell::internal::kBridgeWorld);
}
BENCHMARK(BM_DirectChannelFromBridgeWorld)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
