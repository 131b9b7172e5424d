#include "base/file/job_thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/location.h"
#include "base/threading/looper.h"

namespace base::file::internal {

struct JobRunner::State {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  bool running = false;
  // The file looper of the first Post; every later task goes there too, so
  // the job's tasks keep their order.
  std::shared_ptr<threading::Looper> looper;
};

JobRunner::JobRunner() : state_(std::make_shared<State>()) {}

JobRunner::~JobRunner() {
  Close();
}

bool JobRunner::Post(OnceClosure task) {
  std::shared_ptr<threading::Looper> looper;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed)
      return false;
    if (!state_->looper)
      state_->looper = threading::LooperThread::FileLooper();
    looper = state_->looper;
  }
  if (!looper)
    return false;
  looper->PostTask(FROM_HERE,
                   [state = state_, task = std::move(task)]() mutable {
                     {
                       std::lock_guard lock(state->mutex);
                       if (state->closed)
                         return;
                       state->running = true;
                     }
                     task();
                     // What the task holds goes before Close returns, not
                     // whenever the looper gets round to destroying this
                     // closure.
                     task.Reset();
                     {
                       std::lock_guard lock(state->mutex);
                       state->running = false;
                     }
                     // `state` is held by this task, so it outlives a Close
                     // that wakes up and lets its runner go.
                     state->idle.notify_all();
                   });
  return true;
}

void JobRunner::Close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  if (state_->looper && state_->looper->IsCurrent())
    return;
  state_->idle.wait(lock, [this] { return !state_->running; });
}

}  // namespace base::file::internal
