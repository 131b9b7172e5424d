// The shell's asynchronous runtime: a pool of worker threads of its own,
// with immediate and delayed tasks. It never uses the base library's
// process-wide loopers, which belong to the library stack in the same
// process.
//
// Tasks posted from one thread start in the order posted when the pool has
// one worker; with more, they start in that order but may overlap. A task
// that throws is a panic of that task: it is reported through the task
// panic handler (by default one Error line naming the thread and where the
// task was posted) and the pool goes on with the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/location.h"

namespace tavelin::util {

// Called on the worker with the thread's full name, where the task was
// posted and the exception's text ("Box<Any>" when it carries none).
using TaskPanicHandler = void (*)(std::string_view thread,
                                  const base::Location& from,
                                  std::string_view message);
// Null restores the default; any thread.
void set_task_panic_handler(TaskPanicHandler handler);

class TaskRuntime {
 public:
  // `threads` workers (at least one) named name + "-" + index.
  TaskRuntime(std::string name, size_t threads);
  // Shutdown().
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // false, with the task destroyed, after Shutdown.
  bool Post(const base::Location& from, base::OnceClosure task);
  bool PostDelayed(const base::Location& from,
                   base::OnceClosure task,
                   std::chrono::milliseconds delay);

  // Lets the running tasks end, destroys the waiting ones and joins the
  // workers. Not from a worker of this pool.
  void Shutdown();

  // Whether the calling thread is one of this pool's workers.
  bool RunsTasksOnCurrentThread() const;

 private:
  struct Task {
    base::Location from;
    base::OnceClosure closure;
  };
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    uint64_t sequence;
    mutable Task task;
    bool operator>(const Delayed& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  void WorkerLoop(std::string name);

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  uint64_t next_sequence_ = 0;
  std::deque<Task> ready_;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<Delayed>>
      delayed_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;
};

// The shell's runtime, started on first use with four workers named
// "tavelin-runtime-<n>"; null after shutdown_shell_runtime.
TaskRuntime* shell_runtime();
// Stops the shell's runtime; at the end of the process.
void shutdown_shell_runtime();

namespace testing {
// Stops the shell's runtime if it runs and lets the next shell_runtime()
// start a new one, for a test that shut it down in a process whose later
// cases use it again.
void reset_shell_runtime();
}  // namespace testing

}  // namespace tavelin::util
