// Work off the calling looper: a task runs on a thread of the async worker
// pool and its reply, which receives the task's result, runs afterwards on
// the looper of the thread that posted it.
//
//   uint64_t id = Async::PostTask([path] { return ListFiles(path); },
//                                 [weak](std::vector<std::string> files) {...},
//                                 FROM_HERE);
//   scope.Add(id);   // or PostTaskWithScope(scope, ...)
//
// Replies are bound to an AsyncTaskScope: once the scope is reset or gone,
// the reply is dropped unrun. Posted from a thread without a looper, the task
// still runs but its reply is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async/async_task_scope.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/threading/looper.h"

namespace base::async {

namespace internal {

// Registers a new pending reply; the id names it for AsyncTaskScope.
struct PendingReply {
  uint64_t id;
  std::shared_ptr<ReplyState> state;
};
PendingReply NewPendingReply();
bool IsReplyCancelled(const ReplyState& state);

// Runs `task` on the async worker pool (the worker looper without a pool).
// Returns false, with the task dropped, when there is neither.
bool PostToWorker(const Location& from, OnceClosure task);

}  // namespace internal

class Async {
 public:
  // Returns the id to add to an AsyncTaskScope, or 0 when nothing could run
  // the task (no loopers).
  template <typename Task, typename Reply>
  static uint64_t PostTask(Task&& task, Reply&& reply, const Location& from) {
    using Result = std::invoke_result_t<std::decay_t<Task>&>;
    internal::PendingReply pending = internal::NewPendingReply();
    auto reply_looper = threading::LooperThread::CurrentLooper();
    bool posted = internal::PostToWorker(
        from, [task = std::forward<Task>(task),
               reply = std::forward<Reply>(reply), state = pending.state,
               reply_looper = std::move(reply_looper), from]() mutable {
          if constexpr (std::is_void_v<Result>) {
            task();
            if (!reply_looper)
              return;
            reply_looper->PostTask(from, [reply = std::move(reply),
                                          state = std::move(state)]() mutable {
              if (!internal::IsReplyCancelled(*state))
                reply();
            });
          } else {
            Result result = task();
            if (!reply_looper)
              return;
            reply_looper->PostTask(
                from, [reply = std::move(reply), state = std::move(state),
                       result = std::move(result)]() mutable {
                  if (!internal::IsReplyCancelled(*state))
                    reply(std::move(result));
                });
          }
        });
    return posted ? pending.id : 0;
  }

  // PostTask with the reply bound to `scope` at once.
  template <typename Task, typename Reply>
  static uint64_t PostTaskWithScope(AsyncTaskScope& scope,
                                    Task&& task,
                                    Reply&& reply,
                                    const Location& from) {
    uint64_t id =
        PostTask(std::forward<Task>(task), std::forward<Reply>(reply), from);
    if (id)
      scope.Add(id);
    return id;
  }
};

}  // namespace base::async
