#include "webshell/main_queue.h"

#include <glib.h>

#include <utility>

namespace webshell::internal {

MainQueue& MainQueue::Get() {
  // Never destroyed: an idle source may still name it while the process
  // ends.
  static MainQueue* queue = new MainQueue();
  return *queue;
}

uint64_t MainQueue::Open() {
  std::deque<base::OnceClosure> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(tasks_);
  open_generation_ = ++last_generation_;
  return open_generation_;
}

void MainQueue::Close(uint64_t generation) {
  std::deque<base::OnceClosure> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_generation_ != generation)
      return;
    open_generation_ = 0;
    dropped.swap(tasks_);
  }
  // `dropped` goes here, outside the lock: a task's destructor may post.
}

uint64_t MainQueue::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_generation_;
}

bool MainQueue::Post(uint64_t generation, base::OnceClosure task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (generation == 0 || open_generation_ != generation) {
    lock.unlock();
    return false;
  }
  tasks_.push_back(std::move(task));
  if (scheduled_)
    return true;
  scheduled_ = true;
  lock.unlock();
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::OnIdle, this, nullptr);
  return true;
}

int MainQueue::OnIdle(void* data) {
  static_cast<MainQueue*>(data)->Drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::Drain() {
  uint64_t generation;
  std::deque<base::OnceClosure> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_ = false;
    generation = open_generation_;
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    {
      // A task may end the generation (its App went away): the rest of the
      // batch must not run after it.
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_generation_ != generation)
        break;
    }
    task();
    task.Reset();
  }
}

}  // namespace webshell::internal
