#include "base/threading/timer.h"

#include <mutex>
#include <utility>

namespace base::threading {

struct Timer::Core : std::enable_shared_from_this<Timer::Core> {
  Core(std::weak_ptr<Looper> l, std::function<void()> t, const Location& f)
      : looper(std::move(l)), task(std::move(t)), from(f) {}

  // Posts the next expiry; `mu` held.
  bool Schedule(const std::shared_ptr<Looper>& target) {
    const uint64_t generation_now = generation;
    task_id = target->PostTask(
        from,
        [weak = weak_from_this(), generation_now] {
          if (auto core = weak.lock())
            core->Fire(generation_now);
        },
        delay_ms);
    return true;
  }

  void Fire(uint64_t fired_generation) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // A Stop or a restart after this expiry was queued makes it stale.
      if (fired_generation != generation || !running)
        return;
      if (repeat) {
        auto target = looper.lock();
        if (target) {
          Schedule(target);
        } else {
          running = false;
        }
      } else {
        running = false;
      }
    }
    if (task)
      task();
  }

  // Returns the id of the pending expiry to withdraw; `mu` held.
  Looper::TaskId Disarm() {
    ++generation;
    running = false;
    Looper::TaskId pending = task_id;
    task_id = 0;
    return pending;
  }

  const std::weak_ptr<Looper> looper;
  const std::function<void()> task;
  const Location from;

  mutable std::mutex mu;
  uint64_t generation = 0;
  Looper::TaskId task_id = 0;
  uint64_t delay_ms = 0;
  bool repeat = false;
  bool running = false;
};

Timer::Timer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Timer::~Timer() {
  Stop();
}

bool Timer::Start(uint64_t delay_ms, bool repeat) {
  auto target = core_->looper.lock();
  Looper::TaskId stale = 0;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    stale = core_->Disarm();
    if (target) {
      core_->delay_ms = delay_ms;
      core_->repeat = repeat;
      core_->running = true;
      started = core_->Schedule(target);
    }
  }
  if (stale && target)
    target->CancelTask(stale);
  return started;
}

void Timer::Stop() {
  Looper::TaskId stale = 0;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    stale = core_->Disarm();
  }
  if (!stale)
    return;
  if (auto target = core_->looper.lock())
    target->CancelTask(stale);
}

bool Timer::IsRunning() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->running;
}

std::shared_ptr<Timer> CreateTimer(std::shared_ptr<Looper> looper,
                                   std::function<void()> task,
                                   const Location& from) {
  return std::make_shared<Timer>(
      std::make_shared<Timer::Core>(looper, std::move(task), from));
}

std::shared_ptr<Timer> CreateTimer(std::function<void()> task,
                                   const Location& from) {
  return CreateTimer(LooperThread::CurrentLooper(), std::move(task), from);
}

}  // namespace base::threading
