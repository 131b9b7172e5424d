// The chat page's rendering of a streamed answer, frame by frame, in a real
// WebKitGTK window on an X server of the benchmark's own. A 20 KB Markdown
// answer (the text events of tests/fixtures/chat_window/markdown_answer.txt
// over again) grows by 16 text events a frame, and each frame's newest state
// goes to the page as the markdown view model writes it (the generated
// adapter's JSON text): as fast as the page shows it, every frame renders a
// new text. chat.html renders it through its Markdown module (marked, then
// DOMPurify) beside the same page with that module swapped for the
// plain-text one of this folder (textContent), in alternated rounds; each
// round loads its page afresh. render_probe.js times inside the page: the
// iteration's time is the median over the frames of the render with its
// layout; counters give the 90th percentile, the largest, the whole frame
// (to the start of the next one), the first render and the median of the
// render's script alone (before the layout), which tells the page's own
// work from the engine's layout of the transcript.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "base/log/log.h"
#include "quenmark/generated/chat/chat_view_model_wrappers.h"
#include "webshell/app.h"
#include "webshell/testing/main_loop.h"
#include "webshell/testing/page_eval.h"
#include "webshell/testing/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;

constexpr size_t kAnswerBytes = 20 * 1024;
constexpr size_t kEventsPerFrame = 16;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The recording's text events, over again until they hold 20 KB.
std::vector<std::string> AnswerEvents() {
  std::vector<std::string> once;
  std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                   "/tests/fixtures/chat_window/markdown_answer.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("data: {", 0) != 0)
      continue;
    JsonValue event;
    if (event.ParseFromJson(line.data() + 6, line.size() - 6) != 0)
      continue;
    if (event["type"].IsString() && event["type"].AsString() == "text")
      once.push_back(event["msg"].AsString());
  }
  std::vector<std::string> events;
  size_t bytes = 0;
  while (!once.empty() && bytes < kAnswerBytes) {
    for (const std::string& e : once) {
      events.push_back(e);
      bytes += e.size();
    }
    events.back() += "\n\n";
  }
  return events;
}

// The markdown view model's state texts, as its generated adapter hands
// them to the page.
class MarkdownViewModel : public tv::Chat::ChatAMarkdownViewModelStub {
 public:
  void SetText(const std::string& text) {
    tv::Chat::MarkdownData data;
    data.markdown = text;
    data.version = ++version_;
    data.msg_id = "bench-answer";
    markdown_->Set(std::move(data));
  }

 protected:
  void HandleBind(BindArgs&&) override {}
  void HandleUnBind(UnBindArgs&&) override {}

 private:
  int64_t version_ = 0;
};

std::vector<std::string>* g_written = nullptr;
void OnStateText(const char* json, void*) {
  if (g_written)
    g_written->push_back(json);
}

// One state a frame: the answer after every 16th event, and the whole.
std::vector<std::string> FrameStates() {
  base::log::SetLogLevel(6);
  const std::vector<std::string> events = AnswerEvents();
  std::vector<std::string> states;
  MarkdownViewModel view_model;
  tv::IViewModelWrapper* wrapper =
      tv::Chat::ChatAMarkdownViewModelWrapperInstance();
  g_written = &states;
  wrapper->ObserveState(&view_model, 1, 1, &OnStateText,
                        new tv::ArcDescriptor{nullptr, nullptr, nullptr});
  states.clear();  // what observing alone wrote
  std::string text;
  for (size_t i = 0; i < events.size(); ++i) {
    text += events[i];
    if ((i + 1) % kEventsPerFrame == 0 || i + 1 == events.size())
      view_model.SetText(text);
  }
  g_written = nullptr;
  return states;
}

struct Setup {
  std::unique_ptr<webshell::testing::TestDisplay> display;
  std::unique_ptr<webshell::App> app;
  std::shared_ptr<webshell::Window> window;
  std::string package;
  std::string probe;
  std::vector<std::string> states;
  std::string loaded;  // the address of the page that finished loading
};

std::string ContentType(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html")
    return "text/html";
  if (ext == ".js")
    return "text/javascript";
  if (ext == ".css")
    return "text/css";
  if (ext == ".svg")
    return "image/svg+xml";
  if (ext == ".json")
    return "application/json";
  return "";
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "chat_window_render_bench: %s\n", what.c_str());
  std::exit(1);
}

Setup& Shared() {
  static Setup* setup = [] {
    auto* s = new Setup();
    std::string error;
    s->display = webshell::testing::TestDisplay::Start(&error);
    if (!s->display)
      Fail("no display: " + error);
    // The built package, with the plain-text page beside the chat page.
    s->package = s->display->root() + "/package";
    fs::copy(TAVELIN_CONTENT_DIR, s->package, fs::copy_options::recursive);
    const fs::path here =
        fs::path(TAVELIN_SOURCE_DIR) / "bench" / "chat_window";
    fs::copy_file(here / "plain_text.js",
                  fs::path(s->package) / "plain_text.js");
    std::string html = ReadText(fs::path(s->package) / "chat.html");
    const std::string from = "<script src=\"markdown.js\"></script>";
    const size_t at = html.find(from);
    if (at == std::string::npos)
      Fail("chat.html loads no markdown.js");
    html.replace(at, from.size(), "<script src=\"plain_text.js\"></script>");
    std::ofstream(fs::path(s->package) / "chat-plain.html") << html;
    s->probe = ReadText(here / "render_probe.js");
    s->states = FrameStates();
    if (s->states.size() < 10)
      Fail("too few states");

    s->app = webshell::App::Create({}, &error);
    if (!s->app)
      Fail("no app: " + error);
    const std::string root = s->package;
    s->app->RegisterUriScheme(
        "bench", [root](const webshell::SchemeRequest& request,
                        webshell::SchemeResponder responder) {
          // bench://page/<file>; only files of the package, by name.
          const std::string prefix = "bench://page/";
          std::string name =
              request.uri.substr(std::min(request.uri.size(), prefix.size()));
          name = name.substr(0, name.find_first_of("?#"));
          const fs::path file = fs::path(root) / name;
          if (request.uri.rfind(prefix, 0) != 0 ||
              name.find("..") != std::string::npos ||
              !fs::is_regular_file(file)) {
            responder.Respond(webshell::SchemeResponse::Status(404));
            return;
          }
          webshell::SchemeResponse page;
          page.content_type = ContentType(file);
          page.body = ReadText(file);
          responder.Respond(std::move(page));
        });
    s->app->AddPageLoadHandler(
        [s](webshell::Window&, const webshell::PageLoadEvent& e) {
          if (e.kind == webshell::PageLoadKind::kFinished)
            s->loaded = e.url;
        });
    webshell::WindowOptions options;
    options.size = {1200, 800};
    s->window = s->app->CreateWindow("main", options, &error);
    if (!s->window)
      Fail("no window: " + error);
    return s;
  }();
  return *setup;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void Frames(benchmark::State& state, const char* page) {
  Setup& s = Shared();
  for (auto _ : state) {
    const std::string url = std::string("bench://page/") + page;
    s.loaded.clear();
    s.window->Navigate(url);
    if (!webshell::testing::RunMainLoopUntil([&] { return s.loaded == url; })) {
      state.SkipWithError("the page did not load");
      break;
    }
    std::string answer = webshell::testing::EvalInPage(
        *s.window, s.probe + "\ntypeof window.answerMarkdown");
    if (answer != "\"object\"") {
      answer += webshell::testing::EvalInPage(
          *s.window,
          "location.href + ' ' + typeof marked + ' ' + "
          "document.getElementById('status').textContent");
      state.SkipWithError(("no render module: " + answer).c_str());
      break;
    }
    // The states go in a few at a time, each as a JS string.
    for (size_t i = 0; i < s.states.size(); i += 16) {
      std::string script = "window.renderStates.push(";
      for (size_t k = i; k < std::min(s.states.size(), i + 16); ++k) {
        script += (k > i ? "," : "") +
                  JsonValue(std::string_view(s.states[k])).ToCompactString();
      }
      script += "); true";
      webshell::testing::EvalInPage(*s.window, script);
    }
    webshell::testing::EvalInPage(*s.window, "renderFrames(); true");
    std::string result;
    webshell::testing::RunMainLoopUntil(
        [&] {
          result = webshell::testing::EvalInPage(
              *s.window, "JSON.stringify(window.renderResult)");
          return result.size() > 8;  // "\"null\"" until it is done
        },
        120000);
    JsonValue outer;
    JsonValue figures;
    if (outer.ParseFromJson(result.data(), result.size()) != 0 ||
        !outer.IsString()) {
      state.SkipWithError(("no figures: " + result).c_str());
      break;
    }
    const std::string inner = outer.AsString();
    figures.ParseFromJson(inner.data(), inner.size());
    std::vector<double> render, frames, script;
    for (size_t i = 0; i < figures["script"].Size(); ++i)
      script.push_back(figures["script"][i].AsReal());
    for (size_t i = 0; i < figures["render"].Size(); ++i) {
      render.push_back(figures["render"][i].AsReal());
      frames.push_back(figures["frames"][i].AsReal());
    }
    if (render.empty()) {
      state.SkipWithError("no frames");
      break;
    }
    state.SetIterationTime(Percentile(render, 0.5) / 1000.0);
    state.counters["frames"] = static_cast<double>(render.size());
    state.counters["render_p90_ms"] = Percentile(render, 0.9);
    state.counters["render_max_ms"] =
        *std::max_element(render.begin(), render.end());
    state.counters["first_render_ms"] = render.front();
    state.counters["last_render_ms"] = render.back();
    state.counters["frame_median_ms"] = Percentile(frames, 0.5);
    state.counters["script_median_ms"] = Percentile(script, 0.5);
    state.counters["whole_to_html_ms"] = figures["whole_to_html_ms"].AsReal();
    state.counters["whole_render_ms"] = figures["whole_render_ms"].AsReal();
    state.counters["text_length"] = figures["text_length"].AsReal();
  }
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison frames;
  frames.name = "FrameRender";
  frames.configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  frames.sides = {
      {"markdown", [](benchmark::State& s) { Frames(s, "chat.html"); }},
      {"plain_text",
       [](benchmark::State& s) { Frames(s, "chat-plain.html"); }}};
  alternated_runs::Add(frames);
  return alternated_runs::Main(argc, argv, nullptr);
}
