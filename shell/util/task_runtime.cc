/*
 * Runs posted tasks on a fixed set of worker threads that share one mutex, one condition variable
 * and two queues, one for ready tasks and one for delayed tasks. Post and PostDelayed fill the
 * queues and wake workers; WorkerLoop moves due tasks to the ready queue, takes the front one and
 * runs it with the mutex released. RunTask turns an exception into a call of the panic handler, so
 * the worker goes on. Shutdown empties both queues and joins the workers. One process-wide pool is
 * built on top of this, made on first use.
 */
#include "util/task_runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include "log/shell_log.h"
#include "util/thread_name.h"

namespace tavelin::util {

namespace task_runtime_internal {
namespace {

constexpr char kLogFile[] = "util/task_runtime";

void DefaultTaskPanic(std::string_view thread,
                      const base::Location& from,
                      std::string_view message) {
  std::string line = "Thread '";
  line += thread;
  line += "' panicked in a task posted at ";
  line += from.file();
  line += ':';
  line += std::to_string(from.line());
  line += ": ";
  line += message;
  log::shell_log(log::kError, kLogFile, line);
}

std::atomic<TaskPanicHandler> g_task_panic{nullptr};

// An exception that left the thread's function would end the process, so the closure's are caught
// here. The handler runs outside the try block and must not throw.
void RunTask(base::OnceClosure& closure, const base::Location& from) {
  try {
    closure();
    return;
  } catch (const std::exception& e) {
    // Read at the time of the panic, so a handler set after the task was posted still gets it.
    TaskPanicHandler handler = g_task_panic.load(std::memory_order_acquire);
    (handler ? handler : DefaultTaskPanic)(current_thread_name(), from,
                                           e.what());
  } catch (...) {
    TaskPanicHandler handler = g_task_panic.load(std::memory_order_acquire);
    (handler ? handler : DefaultTaskPanic)(current_thread_name(), from,
                                           "Box<Any>");
  }
}

}  // namespace
}  // namespace task_runtime_internal

void set_task_panic_handler(TaskPanicHandler handler) {
  task_runtime_internal::g_task_panic.store(handler, std::memory_order_release);
}

TaskRuntime::TaskRuntime(std::string name, size_t threads)
    : name_(std::move(name)) {
  threads = std::max<size_t>(threads, 1);
  // Held until all workers are listed: a new worker blocks on it in WorkerLoop, so no task can ask
  // RunsTasksOnCurrentThread while the list is incomplete.
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back(&TaskRuntime::WorkerLoop, this,
                          name_ + "-" + std::to_string(i));
    worker_ids_.push_back(workers_.back().get_id());
  }
}

TaskRuntime::~TaskRuntime() {
  Shutdown();
}

bool TaskRuntime::Post(const base::Location& from, base::OnceClosure task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
      return false;  // `task` is destroyed here, outside no lock of ours
    ready_.push_back(Task{from, std::move(task)});
  }
  // With every worker busy the signal reaches nobody, and nothing is lost: a worker looks at
  // ready_ again before it waits.
  wake_.notify_one();
  return true;
}

bool TaskRuntime::PostDelayed(const base::Location& from,
                              base::OnceClosure task,
                              std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero())
    return Post(from, std::move(task));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_)
      return false;
    // The sequence number breaks ties, as a priority queue alone does not keep equal due times in
    // post order.
    delayed_.push(Delayed{std::chrono::steady_clock::now() + delay,
                          next_sequence_++, Task{from, std::move(task)}});
  }
  // Every worker re-checks the earliest due time.
  wake_.notify_all();
  return true;
}

void TaskRuntime::Shutdown() {
  // The waiting tasks move into locals because destroying a closure can run foreign code; if that
  // called Post with mutex_ held, it would deadlock.
  std::deque<Task> dropped;
  decltype(delayed_) dropped_delayed;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    dropped.swap(ready_);
    dropped_delayed.swap(delayed_);
    // Leaves workers_ empty, so the destructor after an explicit Shutdown joins nothing.
    // worker_ids_ stays, and tasks still running keep getting the right answer about their thread.
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& worker : workers)
    worker.join();
  // `dropped` and `dropped_delayed` are destroyed here, after the workers.
}

bool TaskRuntime::RunsTasksOnCurrentThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(worker_ids_.begin(), worker_ids_.end(),
                   std::this_thread::get_id()) != worker_ids_.end();
}

void TaskRuntime::WorkerLoop(std::string name) {
  set_current_thread_name(name);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (stopped_)
      return;
    const auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.top().due <= now) {
      // top() is const, but `task` is mutable and can be moved out; the heap order depends only on
      // due and sequence. A due task goes behind those already ready.
      ready_.push_back(std::move(delayed_.top().task));
      delayed_.pop();
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task_runtime_internal::RunTask(task.closure, task.from);
      task.closure.Reset();  // destroyed on the worker, outside the lock
      lock.lock();
      // Time has passed without the lock, so stopped_ and the due times are checked afresh.
      continue;
    }
    if (delayed_.empty()) {
      // No predicate is needed: a spurious wake-up just goes round the loop.
      wake_.wait(lock);
    } else {
      // A copy: the queue may grow (and move its elements) while this
      // worker waits without the lock.
      const std::chrono::steady_clock::time_point due = delayed_.top().due;
      wake_.wait_until(lock, due);
    }
  }
}

namespace task_runtime_internal {
namespace {

std::mutex g_shell_runtime_mutex;
std::unique_ptr<TaskRuntime> g_shell_runtime;
// Tells "shut down" from "not started yet"; both have a null pointer.
bool g_shell_runtime_ended = false;

}  // namespace
}  // namespace task_runtime_internal

TaskRuntime* shell_runtime() {
  std::lock_guard<std::mutex> lock(
      task_runtime_internal::g_shell_runtime_mutex);
  if (!task_runtime_internal::g_shell_runtime &&
      !task_runtime_internal::g_shell_runtime_ended)
    task_runtime_internal::g_shell_runtime =
        std::make_unique<TaskRuntime>("tavelin-runtime", 4);
  return task_runtime_internal::g_shell_runtime.get();
}

void shutdown_shell_runtime() {
  std::unique_ptr<TaskRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(
        task_runtime_internal::g_shell_runtime_mutex);
    runtime = std::move(task_runtime_internal::g_shell_runtime);
    task_runtime_internal::g_shell_runtime_ended = true;
  }
  // Destroyed outside the mutex, since this joins the workers and a running task may be calling
  // shell_runtime(). Pointers handed out earlier dangle from here on.
  runtime.reset();
}

namespace testing {

void reset_shell_runtime() {
  std::unique_ptr<TaskRuntime> runtime;
  {
    std::lock_guard<std::mutex> lock(
        task_runtime_internal::g_shell_runtime_mutex);
    runtime = std::move(task_runtime_internal::g_shell_runtime);
    task_runtime_internal::g_shell_runtime_ended = false;
  }
  runtime.reset();
}

}  // namespace testing

}  // namespace tavelin::util
