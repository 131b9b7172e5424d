// One sampling pass of the performance monitors over 200 child processes
// (the walk of /proc for this process's descendants, then the memory and
// processor figures of each), beside `ps -e -o pid,ppid,rss,time` reading
// the same facts of the same processes; alternated rounds.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "kevda/services/performance/cpu_metrics_monitor.h"
#include "kevda/services/performance/memory_metric_monitor.h"
#include "kevda/services/performance/web_process_list_info_maintenance.h"

// Times the process monitors against a spawned `ps`, both reading the same set of sleeping child
// processes. Each benchmark calls StartChildren before its loop, so the spawning stays outside the
// timed part and whichever runs first fills the list that the other reuses. The main function
// registers the two as one comparison and hands over StopChildren as the clean-up.
extern char** environ;

namespace {

constexpr int kChildren = 200;

std::vector<pid_t>& Children() {
  static std::vector<pid_t> children;
  return children;
}

void StartChildren() {
  // A list with entries means an earlier benchmark or round already spawned them; without this
  // check each call would add 200 more.
  if (!Children().empty())
    return;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "600";
  char* argv[] = {sleep_path, seconds, nullptr};
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = 0;
    // posix_spawn returns an error number, not -1. Only started children are kept, so StopChildren
    // never calls kill with pid 0, which would signal this whole process group.
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0)
      Children().push_back(pid);
  }
}

void StopChildren() {
  for (pid_t pid : Children())
    kill(pid, SIGKILL);
  // Every child is signalled before the first wait, so they end side by side. Reaping also frees
  // the pids, so the list must be cleared afterwards.
  for (pid_t pid : Children())
    waitpid(pid, nullptr, 0);
  Children().clear();
}

void BM_OursSamplingPass(benchmark::State& state) {
  StartChildren();
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint32_t processors = kevda::CpuMetricsMonitor::GetProcessorCount();
  for (auto _ : state) {
    kevda::ChildProcessPIDs tree = kevda::GetChildProcessPIDs(self);
    kevda::PerfMemStatisticsMB memory =
        kevda::MemoryMetricMonitor::CollectMemorySample(tree.child_pids,
                                                        tree.webview_pid);
    kevda::CpuMetricsMonitor::ProcessMap cpu =
        kevda::CpuMetricsMonitor::GetCpuData({}, self, tree.child_pids,
                                             processors);
    if (tree.child_pids.size() < kChildren || cpu.size() < kChildren)
      state.SkipWithError("children missing from the pass");
    benchmark::DoNotOptimize(memory);
  }
}

void BM_PsSamplingPass(benchmark::State& state) {
  StartChildren();
  for (auto _ : state) {
    FILE* ps = popen("ps -e -o pid,ppid,rss,time", "r");
    if (ps == nullptr) {
      state.SkipWithError("ps did not start");
      break;
    }
    char buffer[65536];
    size_t lines = 0;
    // Reads to the end of the output, so ps has written its whole listing before the pipe is
    // closed.
    while (fgets(buffer, sizeof(buffer), ps) != nullptr)
      ++lines;
    pclose(ps);
    if (lines < kChildren)
      state.SkipWithError("ps listed fewer processes than the children");
    benchmark::DoNotOptimize(lines);
  }
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison pass{
      "SamplingPass",
      [](benchmark::internal::Benchmark* b) {
        // Wall time, because the work of ps happens in another process and would be missing from
        // this thread's CPU time.
        b->Unit(benchmark::kMillisecond)->UseRealTime();
      },
      {{"ours", BM_OursSamplingPass}, {"ps", BM_PsSamplingPass}}};
  alternated_runs::Add(pass);
  return alternated_runs::Main(argc, argv, [] { StopChildren(); });
}
