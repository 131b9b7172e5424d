// Handing work to the process-wide main looper, where the services and
// business models live.
//
// Any thread may call these, the main looper's own included. The work is
// always queued, never run inline: a caller on the main looper that hands
// over from inside a walk over its listeners, or while it holds a lock, must
// not be re-entered by its own hand-over.
//
// Without a main looper (before InitializeLoopers, after UnInitializeLoopers,
// or when the options left it out) nothing is queued: the work is destroyed
// unrun on the calling thread and the call returns false, so that a caller
// that must not lose it can log it or run it itself. A main looper that is
// quitting drops the work unrun as well (see Looper::PostTask), yet the call
// returns true: the looper cannot tell in time, and the caller has no second
// thread left to race with either way.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/callback.h"
#include "base/location.h"

namespace base::threading {

// Queues `task` on the main looper; false when there is none (see above).
bool PostToMainLooper(const Location& from, OnceClosure task);

// The same for work of an object that may go before the task comes up:
// `task(owner)` (a callable taking T*, or a member function of T) runs only
// while `owner` is still alive then, and keeps it alive while it runs. A task
// whose owner is gone is destroyed unrun on the main looper.
template <typename T, typename F>
bool PostToMainLooper(const Location& from, std::weak_ptr<T> owner, F&& task) {
  return PostToMainLooper(
      from, [owner = std::move(owner), task = std::forward<F>(task)]() mutable {
        if (std::shared_ptr<T> self = owner.lock())
          std::invoke(task, self.get());
      });
}

}  // namespace base::threading
