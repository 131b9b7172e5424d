// The built-in pages in the real shell against the service stand-in, for the
// benchmarks that time what reaches the screen and weigh what stays in
// memory: tavelin with the real libquenmark.so and the built-in content
// package (the chat road harness of tests/chat_road), with paint_probe.js
// added to its pages to act as the user and to stamp when each answer's text
// reached the page's document and the frame that painted it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "chat_road_harness.h"
#include "process_pss.h"

namespace shell_pages {

using base::json::JsonValue;

inline JsonValue Json(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text.data(), text.size());
  return value;
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

inline bool WriteText(const std::filesystem::path& path,
                      const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Puts `tag` before the end of the body of the page `file`.
inline bool AddToBody(const std::filesystem::path& file,
                      const std::string& tag) {
  std::string html = ReadText(file);
  const size_t end = html.rfind("</body>");
  if (end == std::string::npos)
    return false;
  html.insert(end, tag + "\n");
  return WriteText(file, html);
}

// In the page `file`, the script `from` loaded from `to` instead.
inline bool SwapScript(const std::filesystem::path& file,
                       const std::string& from,
                       const std::string& to) {
  std::string html = ReadText(file);
  const std::string old_tag = "<script src=\"" + from + "\"></script>";
  const size_t at = html.find(old_tag);
  if (at == std::string::npos)
    return false;
  html.replace(at, old_tag.size(), "<script src=\"" + to + "\"></script>");
  return WriteText(file, html);
}

// One answer as the probe saw it, in ms of the wall clock.
struct AnswerPaint {
  double asked = -1;  // when the probe sent its question (-1: the page's own)
  double first_document = -1;
  double first_paint = -1;
  double last_change = -1;
  double last_paint = -1;
  std::string markdown;  // the text the page was given last
};

struct ProbeRecord {
  bool done = false;
  bool ok = false;
  std::string problems;
  std::vector<AnswerPaint> answers;
  std::string snapshot;
};

inline double Number(const JsonValue& value) {
  return value.IsInteger() || value.IsReal() ? value.AsReal() : -1;
}

inline ProbeRecord ReadProbe(const chat_road::PageRecord& page) {
  ProbeRecord out;
  out.done = page.done;
  out.ok = page.done && page.summary["ok"].AsBoolean();
  out.problems = page.summary["problems"].ToCompactString();
  std::vector<double> asked;
  for (const JsonValue& mark : page.marks) {
    if (mark["step"].IsString() && mark["step"].AsString() == "asked")
      asked.push_back(mark["t"].AsReal());
  }
  if (page.states.empty())
    return out;
  const JsonValue& record = page.states.front();
  const JsonValue& answers = record["answers"];
  // The photo page asks its first question itself.
  const size_t own =
      record["page"].IsString() && record["page"].AsString() == "photo" ? 1 : 0;
  for (size_t i = 0; answers.IsArray() && i < answers.Size(); ++i) {
    const JsonValue& entry = answers[i];
    AnswerPaint answer;
    if (i >= own && i - own < asked.size())
      answer.asked = asked[i - own];
    answer.first_document = Number(entry["first_document"]);
    answer.first_paint = Number(entry["first_paint"]);
    answer.last_change = Number(entry["last_change"]);
    answer.last_paint = Number(entry["last_paint"]);
    if (entry["markdown"].IsString())
      answer.markdown = entry["markdown"].AsString();
    out.answers.push_back(std::move(answer));
  }
  if (record["snapshot"].IsString())
    out.snapshot = record["snapshot"].AsString();
  return out;
}

// The stand-in's stamp `key` ("first_text_ns", "last_text_ns") of its
// `n`-th stream, in ms; -1 when there is none.
inline double StreamStamp(const std::vector<JsonValue>& record,
                          size_t n,
                          const char* key) {
  size_t streams = 0;
  for (const JsonValue& entry : record) {
    if (!entry["kind"].IsString() || entry["kind"].AsString() != "stream")
      continue;
    if (streams++ == n)
      return entry[key].IsInteger() || entry[key].IsReal()
                 ? static_cast<double>(entry[key].AsInteger()) / 1e6
                 : -1;
  }
  return -1;
}

// What a run of the shell shows and asks.
struct PageRun {
  // "chat" (chat.html) or "photo" (photo-answer.html, reached from the
  // launch page as a user does).
  std::string page = "chat";
  // Asked through the page's box, one after the other's answer.
  std::vector<std::string> questions;
  // chat.html with the Markdown module swapped for the plain-text peer.
  bool plain_text = false;
  // The probe hands out a static copy of the page with its answers.
  bool snapshot = false;
  // A long conversation (chat.html): `repeat` more questions in the same
  // conversation, a "chat_road_checkpoint q<k>" log line after the first
  // and every `checkpoint_every`-th answer with `pause_ms` of stillness
  // after it, then `reopen` times away and back through the history list
  // ("chat_road_checkpoint reopen<r>").
  int repeat = 0;
  int checkpoint_every = 0;
  int pause_ms = 0;
  int reopen = 0;
};

// Starts `run` on the built-in package with the probe; false, with `error`
// set, when a part does not come up.
inline bool StartPage(chat_road::ChatRoadRun& run,
                      const PageRun& what,
                      std::string* error) {
  run.UsePackage(TAVELIN_CONTENT_DIR, [what](const std::string& dir) {
    namespace fs = std::filesystem;
    const fs::path bench = fs::path(TAVELIN_SOURCE_DIR) / "bench";
    fs::copy_file(bench / "shell_pages" / "paint_probe.js",
                  fs::path(dir) / "paint_probe.js",
                  fs::copy_options::overwrite_existing);
    for (const char* page : {"chat.html", "launch.html", "photo-answer.html"}) {
      AddToBody(fs::path(dir) / page,
                "<script src=\"scenario.js\"></script>"
                "<script src=\"paint_probe.js\"></script>");
    }
    if (what.plain_text) {
      fs::copy_file(bench / "chat_window" / "plain_text.js",
                    fs::path(dir) / "plain_text.js",
                    fs::copy_options::overwrite_existing);
      SwapScript(fs::path(dir) / "chat.html", "markdown.js", "plain_text.js");
    }
  });
  JsonValue scenario(base::json::kJsonObject);
  scenario.SetJsonObject("page", JsonValue(std::string_view(what.page)));
  JsonValue questions(base::json::kJsonArray);
  for (const std::string& q : what.questions)
    questions.AddaJsonObject(JsonValue(std::string_view(q)));
  scenario.SetJsonObject("questions", std::move(questions));
  scenario.SetJsonObject("snapshot", JsonValue(what.snapshot));
  scenario.SetJsonObject("repeat", JsonValue(what.repeat));
  scenario.SetJsonObject("checkpoint_every", JsonValue(what.checkpoint_every));
  scenario.SetJsonObject("pause_ms", JsonValue(what.pause_ms));
  scenario.SetJsonObject("reopen", JsonValue(what.reopen));
  return run.Start(Json("{}"), std::move(scenario), error);
}

// The probe's record of a run StartPage started, once it is handed out
// within `limit`.
inline ProbeRecord FinishPage(chat_road::ChatRoadRun& run,
                              std::chrono::seconds limit,
                              std::string* error) {
  ProbeRecord record = ReadProbe(run.WaitForPage(limit));
  if (!record.done)
    *error = "the probe handed nothing out";
  else if (!record.ok)
    *error = "the probe saw problems: " + record.problems;
  return record;
}

// Starts `run` on the built-in package with the probe and waits for the
// probe's record; the shell keeps running (for a memory reading).
inline ProbeRecord RunPage(chat_road::ChatRoadRun& run,
                           const PageRun& what,
                           std::string* error) {
  if (!StartPage(run, what, error))
    return ProbeRecord();
  return FinishPage(run, std::chrono::seconds(300), error);
}

// The PSS of `root` and every process below it, with counters named after
// `program`: the whole tree, its anonymous part, the root alone and its web
// processes. With CHAT_ROAD_SMAPS_DIR set, each process's /proc/<pid>/smaps
// is copied there as <program>-<name>-<pid>, for a per-mapping breakdown.
inline long CountTree(benchmark::State& state,
                      const std::string& program,
                      pid_t root) {
  long total = 0, anon = 0, root_kb = 0, web_kb = 0, web_processes = 0;
  const char* smaps_dir = std::getenv("CHAT_ROAD_SMAPS_DIR");
  for (const bench::ProcessPss& process : bench::TreeProcesses(root)) {
    if (smaps_dir && *smaps_dir) {
      WriteText(std::string(smaps_dir) + "/" + program + "-" + process.name +
                    "-" + std::to_string(process.pid),
                ReadText("/proc/" + std::to_string(process.pid) + "/smaps"));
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

// A comparison of whole shell runs: one iteration a round, its time set by
// the run (UseManualTime), in ms.
inline alternated_runs::Comparison ShellRounds(
    std::string name,
    std::vector<alternated_runs::Side> sides) {
  alternated_runs::Comparison comparison;
  comparison.name = std::move(name);
  comparison.configure = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  };
  comparison.sides = std::move(sides);
  return comparison;
}

// Memory readings of alternated rounds, kept per comparison and side and
// printed as a table of their own (the time table of bench/alternated_runs.h
// has no place for them): median (min-max) per side and the difference of
// each peer's median from ours.
class Readings {
 public:
  static Readings& Get() {
    static Readings readings;
    return readings;
  }

  void Add(const std::string& comparison, const std::string& side, double v) {
    auto& sides = values_[comparison];
    auto found = std::find_if(sides.begin(), sides.end(),
                              [&](const auto& s) { return s.first == side; });
    if (found == sides.end()) {
      sides.push_back({side, {}});
      found = sides.end() - 1;
    }
    found->second.push_back(v);
  }

  // `order` names each comparison's sides, ours first.
  void Print(const std::string& unit,
             const std::map<std::string, std::vector<std::string>>& order) {
    if (values_.empty())
      return;
    std::printf(
        "\nMemory of alternated rounds: median (min-max) in %s; difference "
        "= ours - peer, ratio = ours / peer\n",
        unit.c_str());
    std::printf("%-26s %-22s %6s %28s %12s %8s\n", "comparison", "side",
                "rounds", "value", "difference", "ratio");
    for (const auto& [comparison, sides] : values_) {
      std::vector<std::pair<std::string, std::vector<double>>> sorted = sides;
      auto named = order.find(comparison);
      if (named != order.end()) {
        auto rank = [&](const std::string& side) {
          return std::find(named->second.begin(), named->second.end(), side) -
                 named->second.begin();
        };
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](const auto& a, const auto& b) {
                           return rank(a.first) < rank(b.first);
                         });
      }
      const double ours = Median(sorted.front().second);
      for (size_t s = 0; s < sorted.size(); ++s) {
        const auto& values = sorted[s].second;
        const auto [low, high] =
            std::minmax_element(values.begin(), values.end());
        char value[64];
        std::snprintf(value, sizeof(value), "%.1f (%.1f-%.1f)", Median(values),
                      *low, *high);
        char difference[32] = "-";
        char ratio[32] = "-";
        if (s > 0 && Median(values) > 0) {
          std::snprintf(difference, sizeof(difference), "%+.1f",
                        ours - Median(values));
          std::snprintf(ratio, sizeof(ratio), "%.2fx", ours / Median(values));
        }
        std::printf("%-26s %-22s %6zu %28s %12s %8s\n",
                    s == 0 ? comparison.c_str() : "", sorted[s].first.c_str(),
                    values.size(), value, difference, ratio);
      }
    }
    std::fflush(stdout);
  }

  static double Median(std::vector<double> v) {
    if (v.empty())
      return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string,
           std::vector<std::pair<std::string, std::vector<double>>>>
      values_;
};

}  // namespace shell_pages
