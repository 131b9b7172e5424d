// The stream benchmarks' main: Google Benchmark's, with the shared runtime
// stopped (and its folder removed) before the process exits.
#include <benchmark/benchmark.h>

#include "bench/kevda/sse/bench_runtime.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kevda_sse_bench::StopRuntime();
  return 0;
}
