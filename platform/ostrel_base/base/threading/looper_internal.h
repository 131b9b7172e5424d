// Pieces of the looper machinery shared inside the base library only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/location.h"
#include "base/threading/looper.h"

namespace boost::asio {
class io_context;
}

namespace base::threading::internal {

// The io_context that runs `looper`'s tasks, for I/O objects whose handlers
// should run on the looper's thread itself. It lives as long as the looper's
// shared state; it stops serving when the looper quits.
boost::asio::io_context& IoContextOf(Looper& looper);

// Runs `task` on `looper`'s thread when the looper stops (Quit or its
// destruction), before its pending tasks are dropped, so that objects served
// by its io_context can be closed there. False, and `task` dropped unrun,
// when the looper is stopping already.
bool RunAtShutdown(Looper& looper, OnceClosure task);

// Hands `handler` to `looper`'s io_context while the looper runs. Once it has
// begun to stop, false, and `handler` is destroyed here at once: nothing runs
// that io_context again, and a handler left in its queue (holding a socket,
// say) would stay there for as long as the looper's shared state, for ever
// for a looper that is kept after its stop.
bool PostToIo(Looper& looper, OnceClosure handler);

// Whether `looper` has a thread of its own (LooperThread::Create and the
// process-wide loopers), rather than running where its owner calls Run.
bool HasOwnThread(Looper& looper);

// The next looper of the async worker pool (round robin); falls back to the
// worker looper when the pool was not made, and is null without either.
std::shared_ptr<Looper> NextAsyncWorker();

// What the watchdog sees of a looper's running task.
struct TaskActivity {
  bool busy = false;
  // Counts the tasks started while the looper was watched.
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point started;
  Location from;
  // Set once the task marked with MarkTask has finished: how long it ran.
  bool marked_done = false;
  std::chrono::steady_clock::duration marked_ran{};
};

// Turns the per-task bookkeeping of `looper` on or off; off costs a looper
// nothing beyond one relaxed load per task. Watchdogs only turn it on: several
// may read one looper.
void SetWatched(Looper& looper, bool watched);

// The running task of a watched looper as of `now`. A running task that has
// run for `mark_after` or longer is marked: the looper then notes how long it
// ran in all, and a later read hands that out once. Reading and marking under
// one lock leaves no gap in which the task could end unnoticed.
TaskActivity ReadActivity(Looper& looper,
                          std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration mark_after);

}  // namespace base::threading::internal
