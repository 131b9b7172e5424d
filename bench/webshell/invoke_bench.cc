// Command bridge round trips: a page invokes a trivial native command and
// awaits its answer, one call after the other, in a real WebKitGTK view on
// an X server of the benchmark's own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "webshell/app.h"
#include "webshell/testing/main_loop.h"
#include "webshell/testing/xvfb_server.h"

namespace {

using webshell::App;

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
    s->app->RegisterUriScheme(
        "bench", [](const webshell::SchemeRequest&,
                    webshell::SchemeResponder responder) {
          webshell::SchemeResponse page;
          page.content_type = "text/html";
          page.body = "<!doctype html><title>bench</title><p>bench</p>";
          responder.Respond(std::move(page));
        });
    s->app->commands().Register(
        "ping", [](const webshell::Invocation& inv,
                   webshell::CommandResponder done) {
          done.Resolve(inv.args["n"]);
        });
    s->app->commands().Register(
        "batch_done", [s](const webshell::Invocation&,
                          webshell::CommandResponder done) {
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
    return s;
  }();
  return *setup;
}

// Runs `count` sequential round trips in the page and waits for the last.
bool RoundTrips(Setup& s, int count) {
  s.batch_done = false;
  s.window->EvaluateScript(
      "(async () => {"
      "  for (let i = 0; i < " + std::to_string(count) + "; ++i)"
      "    await __WEBSHELL__.invoke('ping', {n: i});"
      "  await __WEBSHELL__.invoke('batch_done');"
      "})(); true");
  return webshell::testing::RunMainLoopUntil([&] { return s.batch_done; });
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  Setup& s = Shared();
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!RoundTrips(s, batch)) {
      state.SkipWithError("round trips did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_InvokeRoundTrip)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
