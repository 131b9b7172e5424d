// Tests only: waits for the shell's runtime to have run what was posted to
// it, by holding its workers.
#pragma once

#include <atomic>
#include <memory>

#include "base/threading/looper_test_util.h"
#include "util/task_runtime.h"

namespace tavelin::util::testing {

// True once `workers` tasks posted now to `runtime` run at the same time,
// each holding its worker until all have started. The runtime starts tasks
// in the order posted, so every task posted before them has started by
// then; with all its workers held, every such task has also ended. Fewer
// workers than the runtime has checks that the others stay busy with
// nothing new.
inline bool HoldRuntimeWorkers(TaskRuntime& runtime, int workers) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < workers; ++i) {
    runtime.Post(FROM_HERE, [arrived, release, workers] {
      ++*arrived;
      base::threading::test::WaitUntil(
          [&] { return release->load() || *arrived >= workers; }, 10000);
    });
  }
  const bool held = base::threading::test::WaitUntil(
      [&] { return *arrived >= workers; }, 10000);
  *release = true;
  return held;
}

// The same for the shell's runtime, which has four workers.
inline bool HoldShellRuntimeWorkers(int workers = 4) {
  TaskRuntime* runtime = shell_runtime();
  return runtime && HoldRuntimeWorkers(*runtime, workers);
}

}  // namespace tavelin::util::testing
