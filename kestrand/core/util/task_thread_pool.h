// A fixed set of threads that run posted tasks first in, first out. Tasks
// may run at the same time on different threads and end in any order.
//
// A task that throws is caught: the error handler (when given) hears its
// message and the worker goes on with the next task. Destruction drops the
// tasks that have not started, waits for the running ones and refuses any
// later post. The last owner may let go from one of the pool's own tasks:
// that worker is then left to end by itself once its task returns, since a
// thread cannot wait for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrand {

class TaskThreadPool {
 public:
  using Task = std::function<void()>;
  using ErrorHandler = std::function<void(const std::string& what)>;

  // Starts `thread_count` threads (none for 0 or less). A thread the system
  // refuses makes the constructor throw std::system_error, after the threads
  // already started are stopped.
  TaskThreadPool(std::string name,
                 int32_t thread_count,
                 ErrorHandler on_error = nullptr);
  virtual ~TaskThreadPool();
  TaskThreadPool(const TaskThreadPool&) = delete;
  TaskThreadPool& operator=(const TaskThreadPool&) = delete;

  // Queues `task` at the back; false when it is empty or the pool stops.
  bool Post(Task task);

  const std::string& name() const { return name_; }
  int32_t thread_count() const { return thread_count_; }

 private:
  struct State;
  static void WorkerLoop(const std::shared_ptr<State>& state);

  std::string name_;
  int32_t thread_count_;
  // Shared with the workers, so that a worker left to end by itself never
  // touches the pool after its destruction.
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrand
