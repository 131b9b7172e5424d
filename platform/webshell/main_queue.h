// The queue of work posted to the main thread from any thread. Internal to
// the framework.
//
// One queue serves the process; each App opens a generation of it and closes
// it when its main loop ends or it is destroyed. Work posted to a generation
// that is not open is dropped, so nothing posted for an App ever runs after
// it. The queue keeps its own lock around the work it hands over, so that
// what a task captured is visibly handed from the posting thread to the main
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "base/callback.h"

namespace webshell::internal {

class MainQueue {
 public:
  static MainQueue& Get();

  // Starts a generation and returns it; the previous one is closed.
  uint64_t Open();
  // Ends `generation`; its pending work is destroyed on the calling thread.
  void Close(uint64_t generation);
  // false, with `task` destroyed on the calling thread, when `generation`
  // is not open.
  bool Post(uint64_t generation, base::OnceClosure task);
  // The generation open now, 0 when none: taken on the main thread by parts
  // of the framework that post from threads of their own for the App that
  // is running, so that their work ends with it.
  uint64_t Current();

 private:
  MainQueue() = default;
  static int OnIdle(void* data);
  void Drain();

  std::mutex mutex_;
  uint64_t open_generation_ = 0;  // 0: none open
  uint64_t last_generation_ = 0;
  bool scheduled_ = false;
  std::deque<base::OnceClosure> tasks_;
};

}  // namespace webshell::internal
