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
  live_generation_ = open_generation_;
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

void MainQueue::Retire(uint64_t generation) {
  Close(generation);
  // The releases handed over until now run; those that come later, for an
  // App that has gone, are kept.
  std::deque<base::OnceClosure> releases;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_generation_ != generation)
      return;
    live_generation_ = 0;
    releases.swap(releases_);
  }
  for (auto& release : releases) {
    release();
    release.Reset();
  }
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
  ScheduleDrain(std::move(lock));
  return true;
}

void MainQueue::ReleaseOnMain(uint64_t generation, base::OnceClosure release) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (generation == 0 || generation != live_generation_) {
    kept_.push_back(std::move(release));
    return;
  }
  releases_.push_back(std::move(release));
  ScheduleDrain(std::move(lock));
}

void MainQueue::ScheduleDrain(std::unique_lock<std::mutex> lock) {
  if (scheduled_)
    return;
  scheduled_ = true;
  lock.unlock();
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::OnIdle, this, nullptr);
}

void MainQueue::RunReleases() {
  std::deque<base::OnceClosure> releases;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releases.swap(releases_);
  }
  for (auto& release : releases) {
    release();
    release.Reset();
  }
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
  // After the flag is down: a release handed over from here on schedules
  // the next drain.
  RunReleases();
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
