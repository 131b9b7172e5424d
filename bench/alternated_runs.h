// Comparisons of our code with a peer doing the same work, run side by side
// in one process: every round runs each side once, in turns (the order
// flips every other round, so neither side always runs first on a warm
// cache), and the end of the output gives each side's median with its
// min–max over the rounds, and the ratio peer time / our time (above 1: we
// are faster).
//
//   int main(int argc, char** argv) {
//     alternated_runs::Comparison read{"PageRead", Configure};
//     read.sides = {{"ours", BM_OursRead}, {"peer", BM_PeerRead}};
//     alternated_runs::Add(read);
//     return alternated_runs::Main(argc, argv, [] { RemoveTempFiles(); });
//   }
//
// --benchmark_repetitions=N sets the number of rounds (7 when absent); the
// other flags of the benchmark library keep their meaning, and a filter
// picks comparisons by name ("PageRead/ours/round:3").
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace alternated_runs {

struct Side {
  std::string name;
  std::function<void(benchmark::State&)> run;
};

struct Comparison {
  std::string name;
  // Unit, threads, arguments... applied to every registered run of it.
  std::function<void(benchmark::internal::Benchmark*)> configure;
  // The first side is ours; each later one is a peer it is compared with.
  std::vector<Side> sides;
};

namespace internal {

struct Registry {
  std::vector<Comparison> comparisons;
  // Registered name to (comparison, side).
  std::map<std::string, std::pair<size_t, size_t>> runs;
};

inline Registry& Get() {
  static Registry registry;
  return registry;
}

struct Figures {
  std::vector<double> real;
  std::vector<double> cpu;
  std::string unit;
};

inline double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whole numbers from 1000 up, four significant digits below.
inline std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), v >= 1000 ? "%.0f" : "%.4g", v);
  return text;
}

inline const char* UnitName(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return "ns";
    case benchmark::kMicrosecond:
      return "us";
    case benchmark::kMillisecond:
      return "ms";
    default:
      return "s";
  }
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    const Registry& registry = Get();
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred)
        continue;
      auto found = registry.runs.find(run.run_name.function_name);
      if (found == registry.runs.end())
        continue;
      Figures& f = figures_[found->second];
      f.real.push_back(run.GetAdjustedRealTime());
      f.cpu.push_back(run.GetAdjustedCPUTime());
      f.unit = UnitName(run.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const Registry& registry = Get();
    std::FILE* out = stdout;
    std::fprintf(out,
                 "\nAlternated rounds: median (min-max) per iteration; "
                 "ratio = peer / ours, above 1 when ours is faster\n");
    std::fprintf(out, "%-26s %-14s %6s %30s %30s %10s %10s\n", "comparison",
                 "side", "rounds", "real", "cpu", "ratio", "cpu ratio");
    for (size_t c = 0; c < registry.comparisons.size(); ++c) {
      const Comparison& comparison = registry.comparisons[c];
      auto ours = figures_.find({c, 0});
      for (size_t s = 0; s < comparison.sides.size(); ++s) {
        auto found = figures_.find({c, s});
        if (found == figures_.end())
          continue;
        const Figures& f = found->second;
        const auto [real_min, real_max] =
            std::minmax_element(f.real.begin(), f.real.end());
        const auto [cpu_min, cpu_max] =
            std::minmax_element(f.cpu.begin(), f.cpu.end());
        char real[64];
        char cpu[64];
        std::snprintf(real, sizeof(real), "%s %s (%s-%s)",
                      Number(Median(f.real)).c_str(), f.unit.c_str(),
                      Number(*real_min).c_str(), Number(*real_max).c_str());
        std::snprintf(cpu, sizeof(cpu), "%s %s (%s-%s)",
                      Number(Median(f.cpu)).c_str(), f.unit.c_str(),
                      Number(*cpu_min).c_str(), Number(*cpu_max).c_str());
        char ratio[32] = "-";
        char cpu_ratio[32] = "-";
        if (s > 0 && ours != figures_.end() && Median(ours->second.real) > 0 &&
            Median(ours->second.cpu) > 0) {
          std::snprintf(ratio, sizeof(ratio), "%.2fx",
                        Median(f.real) / Median(ours->second.real));
          std::snprintf(cpu_ratio, sizeof(cpu_ratio), "%.2fx",
                        Median(f.cpu) / Median(ours->second.cpu));
        }
        std::fprintf(out, "%-26s %-14s %6zu %30s %30s %10s %10s\n",
                     s == 0 ? comparison.name.c_str() : "",
                     comparison.sides[s].name.c_str(), f.real.size(), real, cpu,
                     ratio, cpu_ratio);
      }
    }
    std::fflush(out);
  }

 private:
  std::map<std::pair<size_t, size_t>, Figures> figures_;
};

}  // namespace internal

inline void Add(Comparison comparison) {
  internal::Get().comparisons.push_back(std::move(comparison));
}

// Registers the rounds, runs them and then `cleanup` (also when no run was
// picked or a flag was refused); gives the process's exit status.
inline int Main(int argc, char** argv, const std::function<void()>& cleanup) {
  int rounds = 7;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr const char kFlag[] = "--benchmark_repetitions=";
    if (i > 0 && std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + sizeof(kFlag) - 1));
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    // Whatever the sides set up before Main (servers, folders) still goes.
    if (cleanup)
      cleanup();
    return 1;
  }

  internal::Registry& registry = internal::Get();
  for (size_t c = 0; c < registry.comparisons.size(); ++c) {
    const Comparison& comparison = registry.comparisons[c];
    for (int r = 0; r < rounds; ++r) {
      const size_t n = comparison.sides.size();
      for (size_t k = 0; k < n; ++k) {
        const size_t s = r % 2 ? n - 1 - k : k;
        const std::string name = comparison.name + "/" +
                                 comparison.sides[s].name +
                                 "/round:" + std::to_string(r);
        registry.runs[name] = {c, s};
        auto* b =
            benchmark::RegisterBenchmark(name.c_str(), comparison.sides[s].run);
        if (comparison.configure)
          comparison.configure(b);
      }
    }
  }
  internal::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (cleanup)
    cleanup();
  return 0;
}

}  // namespace alternated_runs
