// Looper costs: how long a task posted from another thread takes to run, and
// how many tasks a looper takes in and runs per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper.h"

namespace {

using base::threading::Looper;
using base::threading::LooperThread;

// Post from the benchmark thread, wait (spinning) until the task has run.
// The looper is idle between posts, so this includes waking its thread.
void BM_LooperPostAndRunLatency(benchmark::State& state) {
  auto looper = LooperThread::Create("bench-latency");
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    looper->PostTask(FROM_HERE,
                     [&ran] { ran.store(true, std::memory_order_release); });
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
  looper->Quit();
}
BENCHMARK(BM_LooperPostAndRunLatency)->UseRealTime();

// Post a batch of tasks, then wait until the last has run: the sustained rate
// of posting and running.
void BM_LooperPostThroughput(benchmark::State& state) {
  const int64_t batch = state.range(0);
  auto looper = LooperThread::Create("bench-throughput");
  std::atomic<int64_t> counter{0};
  for (auto _ : state) {
    counter.store(0, std::memory_order_relaxed);
    for (int64_t i = 0; i < batch; ++i) {
      looper->PostTask(FROM_HERE, [&counter] {
        counter.fetch_add(1, std::memory_order_release);
      });
    }
    while (counter.load(std::memory_order_acquire) != batch) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  looper->Quit();
}
BENCHMARK(BM_LooperPostThroughput)->Arg(1000)->Arg(100000)->UseRealTime();

// Several threads post to one looper at once while it runs them: the cost of
// a post under contention (tasks still queued at the end are dropped).
void BM_LooperContendedPost(benchmark::State& state) {
  static std::shared_ptr<Looper> looper;
  constexpr int64_t kBatch = 1000;
  if (state.thread_index() == 0)
    looper = LooperThread::Create("bench-contended");
  for (auto _ : state) {
    for (int64_t i = 0; i < kBatch; ++i) {
      looper->PostTask(FROM_HERE, [] { benchmark::ClobberMemory(); });
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    looper->Quit();
    looper.reset();
  }
}
BENCHMARK(BM_LooperContendedPost)->Threads(1)->Threads(4)->UseRealTime();

// Start of the process-wide loopers as the library does it (main, IO, file,
// worker, compute and two async threads), against the same seven started one
// after another, each waited for before the next.
void BM_InitializeLoopers(benchmark::State& state) {
  for (auto _ : state) {
    LooperThread::InitializeLoopers(
        "bench",
        base::threading::LooperOptions{true, true, true, true, false, true, 2});
    state.PauseTiming();
    LooperThread::UnInitializeLoopers();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InitializeLoopers)->UseRealTime();

void BM_CreateLoopersOneByOne(benchmark::State& state) {
  std::vector<std::shared_ptr<Looper>> loopers;
  for (auto _ : state) {
    for (int i = 0; i < 7; ++i)
      loopers.push_back(LooperThread::Create("bench-" + std::to_string(i)));
    state.PauseTiming();
    for (auto& looper : loopers)
      looper->Quit();
    loopers.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateLoopersOneByOne)->UseRealTime();

}  // namespace
