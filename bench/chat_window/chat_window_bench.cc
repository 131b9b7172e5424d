// The chat window through the real shell against the service stand-in,
// under an X server of the benchmark's own (the harness of tests/chat_road
// with the built-in content package and a probe of bench/shell_pages that
// signs in and asks through the page's own box), in alternated rounds:
//   FirstPaint   the stand-in's write of the first text event of the
//                recorded 2,000-token answer (streamed at full speed) -> the
//                first animation frame after its text reached the page's
//                document, as chat_road_bench measures it: chat.html beside
//                the same page with its Markdown module swapped for the
//                plain-text one of this folder (plain_text.js: the same
//                schedule, textContent in place of the parser and the
//                sanitizer). Counters: the reaching of the document alone,
//                and the last write to the frame after the last change; the
//                latter's figures per side and per round's ratio are printed
//                at the end (the end of a fast answer on screen).
//   IdleMemory   PSS of the shell and its web processes after one answer,
//                idle for 10 s: chat.html beside the photo-answer page with
//                its own answer (the same recording), both in the shell.
//                The round's "time" is the PSS in MB; the memory table at
//                the end gives each side's median (min-max) and the
//                difference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alternated_runs.h"
#include "shell_page_road.h"

namespace {

using chat_road::ChatRoadRun;
using namespace std::chrono_literals;
using shell_pages::AnswerPaint;
using shell_pages::ProbeRecord;

constexpr char kQuestion[] = "How tall is the tower in the picture?";

// FirstPaint's last write to the frame after the last change, per side in
// the order of the rounds, in ms.
std::map<std::string, std::vector<double>>& LastPaints() {
  static std::map<std::string, std::vector<double>> paints;
  return paints;
}

std::string Figures(std::vector<double> v) {
  if (v.empty())
    return "-";
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f [%.1f-%.1f]", median, v.front(),
                v.back());
  return text;
}

// The end of the answer on screen: each side's median [min-max] and the
// rounds' ratios markdown / plain text.
void PrintLastPaints() {
  const std::vector<double>& ours = LastPaints()["markdown"];
  const std::vector<double>& peer = LastPaints()["plain_text"];
  if (ours.empty())
    return;
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
    if (peer[i] > 0)
      ratios.push_back(ours[i] / peer[i]);
  }
  std::printf(
      "\nFirstPaint, last write to paint: median [min-max] ms; ratio = "
      "markdown / plain_text per round\n%-12s %24s %24s %24s\n",
      "", "markdown", "plain_text", "ratio");
  std::printf("%-12s %24s %24s %24s\n", "last_paint", Figures(ours).c_str(),
              Figures(peer).c_str(), Figures(ratios).c_str());
  std::fflush(stdout);
}

std::string RecordedText() {
  return chat_road::RecordedAnswerText(
      std::string(TAVELIN_SOURCE_DIR) +
      "/tests/fixtures/chat_road/answer_2000_tokens.txt");
}

void FirstPaint(benchmark::State& state, bool plain_text) {
  const std::string full_text = RecordedText();
  shell_pages::PageRun what;
  what.page = "chat";
  what.questions = {kQuestion};
  what.plain_text = plain_text;
  for (auto _ : state) {
    ChatRoadRun run;
    std::string error;
    const ProbeRecord record = shell_pages::RunPage(run, what, &error);
    const std::vector<shell_pages::JsonValue> standin = run.StandinRecord();
    run.Stop();
    if (!error.empty() || record.answers.empty()) {
      state.SkipWithError(error.empty() ? "no answer reached the page"
                                        : error.c_str());
      break;
    }
    const AnswerPaint& answer = record.answers[0];
    const double first_write =
        shell_pages::StreamStamp(standin, 0, "first_text_ns");
    const double last_write =
        shell_pages::StreamStamp(standin, 0, "last_text_ns");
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
    state.counters["last_write_to_paint_ms"] = answer.last_paint - last_write;
    LastPaints()[plain_text ? "plain_text" : "markdown"].push_back(
        answer.last_paint - last_write);
    state.counters["asked_to_paint_ms"] = answer.first_paint - answer.asked;
  }
}

void IdleMemory(benchmark::State& state, const std::string& page) {
  shell_pages::PageRun what;
  what.page = page;
  if (page == "chat")
    what.questions = {kQuestion};
  for (auto _ : state) {
    ChatRoadRun run;
    std::string error;
    const ProbeRecord record = shell_pages::RunPage(run, what, &error);
    if (!error.empty() || record.answers.empty() ||
        record.answers[0].markdown.empty()) {
      state.SkipWithError(error.empty() ? "no answer shown" : error.c_str());
      break;
    }
    std::this_thread::sleep_for(10s);
    const long kb = shell_pages::CountTree(state, page, run.shell_pid());
    run.Stop();
    shell_pages::Readings::Get().Add("IdleMemory", page, kb / 1024.0);
    state.SetIterationTime(kb / 1024.0 / 1000.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Add(shell_pages::ShellRounds(
      "FirstPaint",
      {{"markdown", [](benchmark::State& s) { FirstPaint(s, false); }},
       {"plain_text", [](benchmark::State& s) { FirstPaint(s, true); }}}));
  alternated_runs::Add(shell_pages::ShellRounds(
      "IdleMemory",
      {{"chat", [](benchmark::State& s) { IdleMemory(s, "chat"); }},
       {"photo", [](benchmark::State& s) { IdleMemory(s, "photo"); }}}));
  return alternated_runs::Main(argc, argv, [] {
    PrintLastPaints();
    shell_pages::Readings::Get().Print("MB PSS of the whole process tree",
                                       {{"IdleMemory", {"chat", "photo"}}});
  });
}
