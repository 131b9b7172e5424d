// Timers: run a task on a looper after a delay, once or repeatedly.
//
// A timer is silent once stopped: after Stop() (or its destruction) on the
// timer's looper its task never runs again, even when the expiry was already
// queued. Start() on a running timer starts it over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/location.h"
#include "base/threading/looper.h"

namespace base::threading {

class Timer {
 public:
  struct Core;

  explicit Timer(std::shared_ptr<Core> core);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Arms the timer: the task runs after `delay_ms`, and with `repeat` every
  // `delay_ms` after that. Returns false when the timer's looper is gone.
  bool Start(uint64_t delay_ms, bool repeat);

  void Stop();

  // True from Start until Stop, or until a one-shot timer has fired.
  bool IsRunning() const;

 private:
  std::shared_ptr<Core> core_;
};

// A timer whose task runs on `looper`. The timer holds the looper weakly.
std::shared_ptr<Timer> CreateTimer(std::shared_ptr<Looper> looper,
                                   std::function<void()> task,
                                   const Location& from);

// A timer on the calling thread's looper. On a thread without a looper the
// timer never fires (Start returns false).
std::shared_ptr<Timer> CreateTimer(std::function<void()> task,
                                   const Location& from);

}  // namespace base::threading
