// The chat road through the real shell against the service stand-in, under
// an X server of the benchmark's own (the harness of tests/chat_road):
//   Answer/<way>   the recorded 2,000-token answer streamed at full speed,
//                  asked through InitQuestions (way "question") or through
//                  StartQuery (way "follow_up"): question -> first token and
//                  question -> last token at the page (the whole text held),
//                  and the stand-in's write of the first text event -> the
//                  first markdown state at the page. The stand-in stamps
//                  time.time_ns() at its writes, the page
//                  performance.timeOrigin + performance.now() per state
//                  callback: one wall clock; the page clock's resolution is
//                  reported.
//   IdleMemory     PSS of the shell and its web processes with the test page
//                  open and one answer shown, idle for 10 s, then the same
//                  for the minimal GTK + WebKit program of bench/shell_start
//                  showing the same page in a window of the same size; where
//                  the shell paints on the CPU for want of a GPU, also the
//                  minimal program painting on the CPU (difference_kb is
//                  against that one). The package carries the built-in
//                  package's local-storage helper pages, as every package of
//                  the product does: without them the helper windows of the
//                  first start never close and keep a web process each. With
//                  CHAT_ROAD_SMAPS_DIR set, each measured process's
//                  /proc/<pid>/smaps is copied there as <program>-<name>-<pid>
//                  at the moment of measuring, for a per-mapping breakdown.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_road_harness.h"
#include "process_pss.h"
#include "webshell/render_device.h"
#include "webshell/testing/child_process.h"

extern char** environ;

namespace {

using base::json::JsonValue;
using chat_road::ChatRoadRun;
using chat_road::PageRecord;
using namespace std::chrono_literals;

// A state may arrive as its bare value or wrapped in its name.
const JsonValue& ValueOf(const JsonValue& entry, const char* name) {
  const JsonValue& value = entry["value"];
  if (value.IsObject() && value.Size() == 1 && value.Contain(name))
    return value[name];
  return value;
}

JsonValue Json(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text.data(), text.size());
  return value;
}

std::string RecordedText() {
  std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                   "/tests/fixtures/chat_road/answer_2000_tokens.txt");
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("data: {", 0) != 0)
      continue;
    JsonValue event = Json(line.substr(6));
    if (event["type"].IsString() && event["type"].AsString() == "text")
      text += event["msg"].AsString();
  }
  return text;
}

JsonValue Scenario(bool follow_up) {
  return Json(std::string(R"({"run": "road", "agent_id": "photo-agent",
    "chat_model_id": "photo-model", "cases": [{"name": "bench",
    "conversation_id": "bench-road", "prompt": "How tall?", "first": {},
    "follow_ups": )") +
              (follow_up ? R"([{"text": "And the angle?"}])" : "[]") + "}]}");
}

// One answer's times at the page, in ms of the one wall clock.
struct AnswerTimes {
  double asked = -1;
  double first_token = -1;
  double last_token = -1;
};

// The times of the answer asked at `asked`: its markdown view model is the
// first one the page bound after that.
AnswerTimes Times(const PageRecord& page,
                  double asked,
                  const std::string& full_text) {
  AnswerTimes times;
  times.asked = asked;
  uint64_t markdown = 0;
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].AsString() == "bind_markdown" &&
        mark["t"].AsReal() >= asked) {
      markdown = mark["handle"].AsUInt64();
      break;
    }
  }
  for (const JsonValue& entry : page.states) {
    if (!markdown || entry["handle"].AsUInt64() != markdown ||
        entry["state"].AsInteger() != 1) {
      continue;
    }
    const std::string text = ValueOf(entry, "markdown")["markdown"].AsString();
    if (times.first_token < 0 && !text.empty())
      times.first_token = entry["t"].AsReal();
    if (text == full_text) {
      times.last_token = entry["t"].AsReal();
      break;
    }
  }
  return times;
}

double AskTime(const PageRecord& page, bool follow_up) {
  if (follow_up) {
    for (const JsonValue& mark : page.marks) {
      if (mark["step"].AsString() == "follow_up")
        return mark["t"].AsReal();
    }
    return -1;
  }
  uint64_t list = 0;
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].AsString() == "created" &&
        mark["type"].AsInteger() == 35) {
      list = mark["handle"].AsUInt64();
    }
    if (list && mark["step"].AsString() == "act" &&
        mark["handle"].AsUInt64() == list && mark["action"].AsInteger() == 1) {
      return mark["t"].AsReal();
    }
  }
  return -1;
}

double ClockResolution(const PageRecord& page) {
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].AsString() == "start")
      return mark["clock_resolution_ms"].AsReal();
  }
  return -1;
}

void Answer(benchmark::State& state, bool follow_up) {
  const std::string full_text = RecordedText();
  for (auto _ : state) {
    ChatRoadRun run;
    std::string error;
    if (!run.Start(Json("{}"), Scenario(follow_up), &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const PageRecord page = run.WaitForPage(300s);
    const AnswerTimes times = Times(page, AskTime(page, follow_up), full_text);
    // The stand-in's first text write of this answer.
    double written = -1;
    size_t streams = 0;
    for (const JsonValue& entry : run.StandinRecord()) {
      if (entry["kind"].IsString() && entry["kind"].AsString() == "stream" &&
          streams++ == (follow_up ? 1u : 0u)) {
        written = static_cast<double>(entry["first_text_ns"].AsInteger()) / 1e6;
      }
    }
    run.Stop();
    if (times.asked < 0 || times.first_token < 0 || times.last_token < 0 ||
        written < 0) {
      state.SkipWithError(
          "no answer reached the page (the photo-answer view models are "
          "not in libquenmark.so yet?)");
      break;
    }
    state.SetIterationTime((times.last_token - times.asked) / 1000.0);
    state.counters["first_token_ms"] = times.first_token - times.asked;
    state.counters["last_token_ms"] = times.last_token - times.asked;
    state.counters["write_to_state_ms"] = times.first_token - written;
    state.counters["page_clock_resolution_ms"] = ClockResolution(page);
  }
}

pid_t SpawnQuiet(std::vector<std::string> arguments) {
  return webshell::testing::Spawn(std::move(arguments), "/dev/null");
}

// The tree's total PSS and its anonymous part, its root's and its web
// processes' PSS and how many web processes it has, as counters named after
// `program`.
long CountTree(benchmark::State& state,
               const std::string& program,
               pid_t root) {
  long total = 0, anon = 0, root_kb = 0, web_kb = 0, web_processes = 0;
  const char* smaps_dir = getenv("CHAT_ROAD_SMAPS_DIR");
  for (const bench::ProcessPss& process : bench::TreeProcesses(root)) {
    if (smaps_dir && *smaps_dir) {
      std::ifstream in("/proc/" + std::to_string(process.pid) + "/smaps");
      std::ofstream out(std::string(smaps_dir) + "/" + program + "-" +
                        process.name + "-" + std::to_string(process.pid));
      out << in.rdbuf();
    }
    total += process.pss_kb;
    anon += process.anon_pss_kb;
    if (process.pid == root) {
      root_kb = process.pss_kb;
    } else if (process.name.rfind("WebKitWebProces", 0) == 0) {
      web_kb += process.pss_kb;
      ++web_processes;
    }
  }
  state.counters[program + "_pss_kb"] = static_cast<double>(total);
  state.counters[program + "_anon_pss_kb"] = static_cast<double>(anon);
  state.counters[program + "_ui_pss_kb"] = static_cast<double>(root_kb);
  state.counters[program + "_web_pss_kb"] = static_cast<double>(web_kb);
  state.counters[program + "_web_processes"] =
      static_cast<double>(web_processes);
  return total;
}

// The minimal program's tree PSS with `arguments`, 13 s after its start.
long MinimalPss(benchmark::State& state,
                const std::string& name,
                std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), MINIMAL_WEBVIEW_EXECUTABLE);
  const pid_t minimal = SpawnQuiet(std::move(arguments));
  if (minimal <= 0)
    return 0;
  std::this_thread::sleep_for(13s);
  const long kb = CountTree(state, name, minimal);
  kill(minimal, SIGTERM);
  waitpid(minimal, nullptr, 0);
  return kb;
}

void IdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    ChatRoadRun run;
    const std::string page_dir =
        std::string(TAVELIN_SOURCE_DIR) + "/tests/chat_road/page";
    run.UsePackage(page_dir, [](const std::string& dir) {
      std::filesystem::copy(std::string(TAVELIN_SOURCE_DIR) +
                                "/shell/content_package/local-storage",
                            dir + "/local-storage",
                            std::filesystem::copy_options::recursive);
    });
    std::string error;
    if (!run.Start(Json("{}"), Scenario(false), &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    const PageRecord page = run.WaitForPage(300s);
    bool answer_shown = false;
    for (const JsonValue& entry : page.states) {
      answer_shown |=
          entry["type"].AsInteger() == 7 &&
          !ValueOf(entry, "markdown")["markdown"].AsString().empty();
    }
    std::this_thread::sleep_for(10s);
    const long shell_kb = CountTree(state, "tavelin", run.shell_pid());
    run.Stop();

    // The same page in the minimal program, on the same display: as it
    // comes, and, where the shell's views paint on the CPU for want of a
    // GPU, painting on the CPU too, which is the difference that is ours.
    // At the size the shell's main window opens at, as the drawn surfaces
    // of both processes grow with the window.
    const std::string url = "file://" + run.package_dir() + "/launch.html";
    const std::string size = "1200x800";
    const long minimal_kb = MinimalPss(state, "minimal", {"--size", size, url});
    long same_drawing_kb = minimal_kb;
    if (!webshell::HasGpuDevice("/dev")) {
      same_drawing_kb = MinimalPss(state, "minimal_cpu_drawing",
                                   {"--cpu-drawing", "--size", size, url});
    }
    state.counters["difference_kb"] =
        static_cast<double>(shell_kb - same_drawing_kb);
    state.counters["answer_shown"] = answer_shown ? 1 : 0;
  }
}

BENCHMARK_CAPTURE(Answer, question, false)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Answer, follow_up, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IdleMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
