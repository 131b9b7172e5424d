// The chat road through the real shell against the service stand-in, under
// an X server of the benchmark's own (the harness of tests/chat_road), on
// the built-in photo-answer page, which a probe (bench/shell_pages) reaches
// from the launch page as a user does:
//   Answer/<way>   the recorded 2,000-token answer streamed at full speed,
//                  the page's own question (way "question") or a follow-up
//                  typed into its box (way "follow_up"): the stand-in's
//                  write of the first text event -> the first animation
//                  frame after that text reached the page's document (the
//                  frame that paints it; the iteration's time), the same for
//                  the reaching of the document alone, and the write of the
//                  last text event -> the frame after the page's last
//                  change. The probe's MutationObserver sees the text reach
//                  the document and asks requestAnimationFrame for the next
//                  frame; the stand-in stamps time.time_ns() at its writes,
//                  the page performance.timeOrigin + performance.now(): one
//                  wall clock.
//   IdleMemory     PSS of the shell and its web processes with the
//                  photo-answer page open and one answer shown, idle for
//                  10 s, beside the minimal GTK + WebKit program of
//                  bench/shell_start showing the same page with the same
//                  answer in it (the page as the shell showed it, its
//                  styles and Markdown libraries loaded, without the page's
//                  own module that needs the shell) in a window of the same
//                  size; where the shell paints on the CPU for want of a
//                  GPU, the minimal program painting on the CPU too. The
//                  sides run in alternated rounds. With CHAT_ROAD_SMAPS_DIR
//                  set, each measured process's /proc/<pid>/smaps is copied
//                  there as <program>-<name>-<pid>, for a per-mapping
//                  breakdown.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alternated_runs.h"
#include "shell_page_road.h"
#include "webshell/render_device.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using chat_road::ChatRoadRun;
using namespace std::chrono_literals;
using shell_pages::AnswerPaint;
using shell_pages::ProbeRecord;

std::string RecordedText() {
  return chat_road::RecordedAnswerText(
      std::string(TAVELIN_SOURCE_DIR) +
      "/tests/fixtures/chat_road/answer_2000_tokens.txt");
}

void Answer(benchmark::State& state, bool follow_up) {
  const std::string full_text = RecordedText();
  shell_pages::PageRun what;
  what.page = "photo";
  if (follow_up)
    what.questions = {"And the angle?"};
  const size_t n = follow_up ? 1 : 0;
  for (auto _ : state) {
    ChatRoadRun run;
    std::string error;
    const ProbeRecord record = shell_pages::RunPage(run, what, &error);
    const std::vector<shell_pages::JsonValue> standin = run.StandinRecord();
    run.Stop();
    if (!error.empty() || record.answers.size() <= n) {
      state.SkipWithError(error.empty() ? "no answer reached the page"
                                        : error.c_str());
      break;
    }
    const AnswerPaint& answer = record.answers[n];
    const double first_write =
        shell_pages::StreamStamp(standin, n, "first_text_ns");
    const double last_write =
        shell_pages::StreamStamp(standin, n, "last_text_ns");
    if (first_write < 0 || answer.first_paint < 0 || answer.last_paint < 0) {
      state.SkipWithError("no stamp of the stand-in's write or the paint");
      break;
    }
    if (answer.markdown != full_text) {
      state.SkipWithError("the page does not hold the whole answer");
      break;
    }
    state.SetIterationTime((answer.first_paint - first_write) / 1000.0);
    state.counters["write_to_document_ms"] =
        answer.first_document - first_write;
    state.counters["write_to_paint_ms"] = answer.first_paint - first_write;
    state.counters["last_write_to_paint_ms"] = answer.last_paint - last_write;
    if (answer.asked >= 0)
      state.counters["asked_to_paint_ms"] = answer.first_paint - answer.asked;
  }
}

// The page the shell showed with its answer, in a copy of the built-in
// package for the minimal program to load; made by one shell run before the
// first round that needs it.
struct Snapshot {
  std::string dir;
  std::string url;
};

std::string& TempRoot() {
  static std::string root = [] {
    char pattern[] = "/tmp/chat_road_bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "");
  }();
  return root;
}

const Snapshot* PageSnapshot(std::string* error) {
  static Snapshot snapshot;
  if (!snapshot.url.empty())
    return &snapshot;
  if (TempRoot().empty()) {
    *error = "no temporary folder";
    return nullptr;
  }
  ChatRoadRun run;
  shell_pages::PageRun what;
  what.page = "photo";
  what.snapshot = true;
  const ProbeRecord record = shell_pages::RunPage(run, what, error);
  run.Stop();
  if (!error->empty())
    return nullptr;
  if (record.snapshot.empty()) {
    *error = "the probe made no copy of the page";
    return nullptr;
  }
  snapshot.dir = TempRoot() + "/package";
  fs::copy(TAVELIN_CONTENT_DIR, snapshot.dir, fs::copy_options::recursive);
  const std::string file = snapshot.dir + "/photo-answer-shown.html";
  shell_pages::WriteText(file, record.snapshot);
  snapshot.url = "file://" + file;
  return &snapshot;
}

// The shell's main window opens at this size; the drawn surfaces of both
// programs grow with the window.
constexpr char kWindowSize[] = "1200x800";

void ShellIdle(benchmark::State& state) {
  for (auto _ : state) {
    std::string error;
    // Made before the shell's round, so that both sides' rounds look alike.
    if (!PageSnapshot(&error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    ChatRoadRun run;
    shell_pages::PageRun what;
    what.page = "photo";
    const ProbeRecord record = shell_pages::RunPage(run, what, &error);
    if (!error.empty() || record.answers.empty() ||
        record.answers[0].markdown.empty()) {
      state.SkipWithError(error.empty() ? "no answer shown" : error.c_str());
      break;
    }
    std::this_thread::sleep_for(10s);
    const long kb = shell_pages::CountTree(state, "tavelin", run.shell_pid());
    run.Stop();
    shell_pages::Readings::Get().Add("IdleMemory", "tavelin", kb / 1024.0);
    state.SetIterationTime(kb / 1024.0 / 1000.0);
  }
}

void MinimalIdle(benchmark::State& state, bool cpu_drawing) {
  const std::string side = cpu_drawing ? "minimal_cpu_drawing" : "minimal";
  for (auto _ : state) {
    std::string error;
    const Snapshot* snapshot = PageSnapshot(&error);
    if (!snapshot) {
      state.SkipWithError(error.c_str());
      break;
    }
    auto display = webshell::testing::TestDisplay::Start(&error);
    if (!display) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<std::string> arguments = {MINIMAL_WEBVIEW_EXECUTABLE};
    if (cpu_drawing)
      arguments.push_back("--cpu-drawing");
    arguments.insert(arguments.end(), {"--size", kWindowSize, snapshot->url});
    const pid_t minimal = webshell::testing::Spawn(arguments, "/dev/null");
    if (minimal <= 0) {
      state.SkipWithError("cannot start the minimal program");
      break;
    }
    // As long as the shell's start, its answer and its idle time take.
    std::this_thread::sleep_for(13s);
    const long kb = shell_pages::CountTree(state, side, minimal);
    webshell::testing::EndChild(minimal, 5s);
    shell_pages::Readings::Get().Add("IdleMemory", side, kb / 1024.0);
    state.SetIterationTime(kb / 1024.0 / 1000.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Answer times stand alone: the plain-text peer of the same road is
  // chat_window_bench's FirstPaint.
  benchmark::RegisterBenchmark("Answer/question",
                               [](benchmark::State& s) { Answer(s, false); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Answer/follow_up",
                               [](benchmark::State& s) { Answer(s, true); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);

  // Memory rounds: the "time" of each is the PSS in MB (read in the memory
  // table printed at the end).
  alternated_runs::Comparison idle = shell_pages::ShellRounds(
      "IdleMemory",
      {{"tavelin", ShellIdle},
       {"minimal", [](benchmark::State& s) { MinimalIdle(s, false); }}});
  std::vector<std::string> sides = {"tavelin", "minimal"};
  if (!webshell::HasGpuDevice("/dev")) {
    idle.sides.push_back({"minimal_cpu_drawing",
                          [](benchmark::State& s) { MinimalIdle(s, true); }});
    sides.push_back("minimal_cpu_drawing");
  }
  alternated_runs::Add(idle);
  return alternated_runs::Main(argc, argv, [sides] {
    shell_pages::Readings::Get().Print("MB PSS of the whole process tree",
                                       {{"IdleMemory", sides}});
    if (!TempRoot().empty()) {
      std::error_code ec;
      fs::remove_all(TempRoot(), ec);
    }
  });
}
