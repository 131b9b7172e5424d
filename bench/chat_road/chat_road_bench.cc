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
//   LongConversation 200 questions in one conversation through chat.html's
//                  own box, against the stand-in's recorded answers: per
//                  question the press of Send -> the frame that paints the
//                  first word (the iteration's time is question 200's) and
//                  the stand-in's first write -> that frame; the whole
//                  tree's PSS and anonymous PSS (and the web processes'
//                  part) after the first and every tenth answer; then the
//                  conversation left for a new one and opened again from
//                  the history list a few times, the tree read each time its
//                  rows are all back. Its peers are its own: question 1 of
//                  the same run for the time, the text itself (questions and
//                  answers) for the memory. Printed: question 200 / question
//                  1 (and the medians of the last and first ten), the
//                  slope of press -> paint in ms a question, the slope of
//                  the memory in MB a question beside the text's, and what
//                  each reopening adds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// The long conversation: as many questions as the slope needs to stand
// out of the noise of one answer (the issue's own figure is question 200's),
// a memory reading every tenth answer (twenty points for the slope), and
// enough reopenings to see whether each one adds or it levels off.
constexpr int kLongQuestions = 200;
constexpr int kReadEvery = 10;
constexpr int kReopenings = 4;
// How long the page holds still at a checkpoint: the log poll (a quarter of
// a second) and the tree's reading (a few hundred ms) with room to spare.
constexpr int kCheckpointPauseMs = 2500;
// The whole run: 200 answers of about a second and a half each (the probe
// waits a second after each answer's end) and the pauses, twice over.
constexpr auto kLongRunLimit = std::chrono::seconds(1800);

struct TreeReading {
  std::string label;
  long pss_kb = 0;
  long anon_kb = 0;
  long web_anon_kb = 0;
  std::string page;  // the probe's count of the page's elements and text
};

TreeReading ReadTree(const std::string& label, pid_t root) {
  TreeReading reading;
  reading.label = label;
  for (const bench::ProcessPss& process : bench::TreeProcesses(root)) {
    reading.pss_kb += process.pss_kb;
    reading.anon_kb += process.anon_pss_kb;
    if (process.name.rfind("WebKitWebProces", 0) == 0)
      reading.web_anon_kb += process.anon_pss_kb;
  }
  return reading;
}

// Waits for the probe's checkpoint `label`, and sets `page` to what its
// line says of the page; false once the probe ended without it or `limit`
// passed.
bool WaitForCheckpoint(ChatRoadRun& run,
                       const std::string& label,
                       std::chrono::seconds limit,
                       std::string* page) {
  const std::string line = "chat_road_checkpoint " + label + " ";
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string logs = run.Logs();
    const size_t at = logs.find(line);
    if (at != std::string::npos) {
      const size_t from = at + line.size();
      const size_t to = logs.find(';', from);
      if (to != std::string::npos && to - from < 80)
        *page = logs.substr(from, to - from);
      return true;
    }
    if (logs.find("chat_road_done") != std::string::npos)
      return false;
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

// The least-squares slope of `y` over `x`.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 2)
    return 0;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double num = 0, den = 0;
  for (size_t i = 0; i < n; ++i) {
    num += (x[i] - mx) * (y[i] - my);
    den += (x[i] - mx) * (x[i] - mx);
  }
  return den > 0 ? num / den : 0;
}

double MedianOf(std::vector<double> v) {
  return shell_pages::Readings::Median(std::move(v));
}

void LongConversation(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    ++round;
    ChatRoadRun run;
    shell_pages::PageRun what;
    what.page = "chat";
    what.repeat = kLongQuestions;
    what.checkpoint_every = kReadEvery;
    what.pause_ms = kCheckpointPauseMs;
    what.reopen = kReopenings;
    std::string error;
    if (!shell_pages::StartPage(run, what, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<std::string> labels = {"q1"};
    for (int q = kReadEvery; q <= kLongQuestions; q += kReadEvery)
      labels.push_back("q" + std::to_string(q));
    for (int r = 1; r <= kReopenings; ++r)
      labels.push_back("reopen" + std::to_string(r));
    std::vector<TreeReading> readings;
    for (const std::string& label : labels) {
      std::string page;
      if (!WaitForCheckpoint(run, label, kLongRunLimit, &page)) {
        error = "no checkpoint " + label;
        break;
      }
      readings.push_back(ReadTree(label, run.shell_pid()));
      readings.back().page = page;
    }
    std::string probe_error;
    const ProbeRecord record =
        shell_pages::FinishPage(run, kLongRunLimit, &probe_error);
    const std::vector<shell_pages::JsonValue> standin = run.StandinRecord();
    run.Stop();
    if (error.empty())
      error = probe_error;
    if (!error.empty() ||
        record.answers.size() < static_cast<size_t>(kLongQuestions)) {
      state.SkipWithError(error.empty() ? "not every answer reached the page"
                                        : error.c_str());
      break;
    }
    std::vector<double> index, press, write, document, text_bytes;
    for (size_t i = 0; i < record.answers.size(); ++i) {
      const AnswerPaint& answer = record.answers[i];
      const double first_write =
          shell_pages::StreamStamp(standin, i, "first_text_ns");
      if (answer.asked < 0 || answer.first_paint < 0 || first_write < 0) {
        error = "no stamp for question " + std::to_string(i + 1);
        break;
      }
      index.push_back(static_cast<double>(i + 1));
      press.push_back(answer.first_paint - answer.asked);
      write.push_back(answer.first_paint - first_write);
      document.push_back(answer.first_document - first_write);
      text_bytes.push_back(
          static_cast<double>(answer.markdown.size() +
                              ("Question " + std::to_string(i + 1)).size()));
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    const size_t n = press.size();
    const double first10 =
        MedianOf(std::vector<double>(press.begin(), press.begin() + 10));
    const double last10 =
        MedianOf(std::vector<double>(press.end() - 10, press.end()));
    // Memory: the slope over the checkpoints of the questions, against the
    // text's own bytes a question.
    std::vector<double> at, anon_mb, pss_mb, web_mb;
    for (const TreeReading& r : readings) {
      if (r.label[0] != 'q')
        continue;
      at.push_back(std::atof(r.label.c_str() + 1));
      anon_mb.push_back(r.anon_kb / 1024.0);
      pss_mb.push_back(r.pss_kb / 1024.0);
      web_mb.push_back(r.web_anon_kb / 1024.0);
    }
    double text_total = 0;
    for (double b : text_bytes)
      text_total += b;
    const double text_mb = text_total / n / (1024.0 * 1024.0);
    const TreeReading& last_q = readings[labels.size() - kReopenings - 1];
    std::printf(
        "\nLongConversation round %d: press -> first word painted, ms "
        "(stand-in's first write -> painted; -> in the document)\n",
        round);
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || (i + 1) % kReadEvery == 0)
        std::printf("  q%-4zu %8.1f (%8.1f; %8.1f)\n", i + 1, press[i],
                    write[i], document[i]);
    }
    std::printf(
        "  q200/q1 %.2fx; median q191-200 / q1-10 %.2fx (%.1f / %.1f ms); "
        "slope %.3f ms a question (write -> paint %.3f, write -> document "
        "%.3f)\n",
        press[n - 1] / press[0], last10 / first10, last10, first10,
        Slope(index, press), Slope(index, write), Slope(index, document));
    std::printf(
        "  memory: anonymous %.3f MB a question (web processes %.3f), PSS "
        "%.3f; the text %.4f MB a question; beyond it %.3f\n",
        Slope(at, anon_mb), Slope(at, web_mb), Slope(at, pss_mb), text_mb,
        Slope(at, anon_mb) - text_mb);
    std::printf("  %-8s %10s %10s %10s\n", "reading", "anon MB", "web MB",
                "PSS MB");
    for (const TreeReading& r : readings) {
      std::printf("  %-8s %10.1f %10.1f %10.1f  %s\n", r.label.c_str(),
                  r.anon_kb / 1024.0, r.web_anon_kb / 1024.0, r.pss_kb / 1024.0,
                  r.page.c_str());
    }
    const TreeReading* before = &last_q;
    for (size_t k = labels.size() - kReopenings; k < readings.size(); ++k) {
      std::printf("  %s adds %+.1f MB anonymous (%+.1f over q%d)\n",
                  readings[k].label.c_str(),
                  (readings[k].anon_kb - before->anon_kb) / 1024.0,
                  (readings[k].anon_kb - last_q.anon_kb) / 1024.0,
                  kLongQuestions);
      before = &readings[k];
    }
    std::fflush(stdout);
    state.SetIterationTime(press[n - 1] / 1000.0);
    state.counters["q1_press_to_paint_ms"] = press[0];
    state.counters["q200_press_to_paint_ms"] = press[n - 1];
    state.counters["q200_over_q1"] = press[n - 1] / press[0];
    state.counters["last10_over_first10"] = last10 / first10;
    state.counters["press_slope_ms_per_q"] = Slope(index, press);
    state.counters["anon_slope_mb_per_q"] = Slope(at, anon_mb);
    state.counters["text_mb_per_q"] = text_mb;
    state.counters["reopen_last_over_q200_mb"] =
        (readings.back().anon_kb - last_q.anon_kb) / 1024.0;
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

  // Its peers are in the same run (question 1, the text itself); a round
  // is some ten minutes.
  benchmark::RegisterBenchmark("LongConversation", LongConversation)
      ->UseManualTime()
      ->Iterations(1)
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
