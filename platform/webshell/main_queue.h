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
  // Ends `generation` as its App goes: Close, and what was handed to
  // ReleaseOnMain for it is released now, before the App's engine context
  // goes. Main thread only.
  void Retire(uint64_t generation);
  // Runs `release` on the main thread for the App of `generation`, whether
  // its main loop still turns or not: at the loop's next turn, or as the App
  // goes (Retire) at the latest. For what only the main thread may free,
  // the engine's objects, when their last holder goes on another thread: an
  // answer given on a worker after the main loop has ended is dropped
  // there, but the request it answers must still be given back. Handed over
  // once that App has gone, `release` is kept and never run: what it would
  // free may name the App's engine context, which has gone.
  void ReleaseOnMain(uint64_t generation, base::OnceClosure release);

 private:
  MainQueue() = default;
  static int OnIdle(void* data);
  void Drain();
  // Schedules a drain unless one is; called with `lock` held on mutex_,
  // which it releases.
  void ScheduleDrain(std::unique_lock<std::mutex> lock);
  // Runs the releases waiting, on the main thread.
  void RunReleases();

  std::mutex mutex_;
  uint64_t open_generation_ = 0;  // 0: none open
  uint64_t last_generation_ = 0;
  uint64_t live_generation_ = 0;  // of the App that exists; 0: none
  bool scheduled_ = false;
  std::deque<base::OnceClosure> tasks_;
  std::deque<base::OnceClosure> releases_;  // for live_generation_
  std::deque<base::OnceClosure> kept_;      // for an App that has gone
};

}  // namespace webshell::internal
