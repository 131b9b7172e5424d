#include "base/file/job_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace base::file::internal {

struct JobThread::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool closed = false;
};

JobThread::JobThread() : state_(std::make_shared<State>()) {}

JobThread::~JobThread() { Close(); }

void JobThread::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->tasks.push_back(std::move(task));
  if (!thread_.joinable()) {
    thread_ = std::thread([state = state_] { RunTasks(state); });
  }
  state_->wake.notify_one();
}

void JobThread::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->tasks);
    state_->wake.notify_one();
  }
  // `dropped` goes here, outside the lock: a task's captures may own objects
  // whose destructors post again.
  dropped.clear();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void JobThread::RunTasks(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->wake.wait(lock, [&] { return state->closed || !state->tasks.empty(); });
    if (state->closed) return;
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace base::file::internal
