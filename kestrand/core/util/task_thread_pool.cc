#include "kestrand/core/util/task_thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace kestrand {

struct TaskThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;
  std::atomic<bool> stop{false};
  ErrorHandler on_error;
};

namespace {

// The handler is the user's code too: what it throws must not end the worker.
template <typename State>
void Report(const State& state, const char* what) {
  if (!state.on_error) {
    return;
  }
  try {
    state.on_error(what);
  } catch (...) {
  }
}

}  // namespace

TaskThreadPool::TaskThreadPool(std::string name,
                               int32_t thread_count,
                               ErrorHandler on_error)
    : name_(std::move(name)),
      thread_count_(thread_count),
      state_(std::make_shared<State>()) {
  state_->on_error = std::move(on_error);
  if (thread_count <= 0) {
    return;
  }
  threads_.reserve(static_cast<size_t>(thread_count));
  try {
    for (int32_t i = 0; i < thread_count; ++i) {
      threads_.emplace_back(&TaskThreadPool::WorkerLoop, state_);
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
    }
    state_->wake.notify_all();
    for (auto& thread : threads_) {
      thread.join();
    }
    throw;
  }
}

TaskThreadPool::~TaskThreadPool() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    dropped.swap(state_->queue);
  }
  state_->wake.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.get_id() == self) {
      // Our own task let the pool go: this worker ends after the task.
      thread.detach();
    } else {
      thread.join();
    }
  }
  // The dropped tasks are destroyed here, outside the lock: their captures
  // may run code that posts again.
}

bool TaskThreadPool::Post(Task task) {
  if (!task || state_->stop) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop) {
      return false;
    }
    state_->queue.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return true;
}

void TaskThreadPool::WorkerLoop(const std::shared_ptr<State>& state_ref) {
  // A copy: the pool's own pointer may go away while this thread runs.
  std::shared_ptr<State> state = state_ref;
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait(lock,
                       [&] { return state->stop || !state->queue.empty(); });
      if (state->queue.empty()) {
        return;
      }
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      Report(*state, e.what());
    } catch (...) {
      Report(*state, "unknown exception");
    }
  }
}

}  // namespace kestrand
