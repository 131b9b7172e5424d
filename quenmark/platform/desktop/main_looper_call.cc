/*
 * Moves work from the caller's thread to the main looper, with or without waiting for it. The
 * waiting form shares a Completion with the posted task: the task's CompletionSignal sets ran
 * after the work and done when the task is destroyed, and the caller wakes on done and returns
 * ran. Without a main looper both forms run the work on the caller.
 */
#include "quenmark/platform/desktop/main_looper_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace tv {

namespace {

using base::threading::LooperThread;

// Wakes the waiting caller once the posted task is gone, whether it ran or
// was dropped by a looper that quit: a task is always destroyed.
struct Completion {
  std::mutex lock;
  std::condition_variable done_changed;
  bool done = false;
  bool ran = false;
};

class CompletionSignal {
 public:
  explicit CompletionSignal(std::shared_ptr<Completion> completion)
      : completion_(std::move(completion)) {}
  // Moving empties the source's pointer, so destroying a moved-from signal reports nothing;
  // otherwise the first move of the task would wake the caller early.
  CompletionSignal(CompletionSignal&& other) noexcept = default;
  CompletionSignal(const CompletionSignal&) = delete;
  CompletionSignal& operator=(const CompletionSignal&) = delete;
  ~CompletionSignal() {
    if (!completion_)
      return;
    std::lock_guard<std::mutex> guard(completion_->lock);
    completion_->done = true;
    completion_->done_changed.notify_all();
  }

  void MarkRan() {
    std::lock_guard<std::mutex> guard(completion_->lock);
    completion_->ran = true;
  }

 private:
  std::shared_ptr<Completion> completion_;
};

}  // namespace

bool RunOnMainLooperAndWait(const base::Location& from,
                            base::OnceClosure work) {
  std::shared_ptr<base::threading::Looper> looper = LooperThread::MainLooper();
  // Posting from the looper's own thread and then waiting would block forever, since the task
  // could never start.
  if (!looper || looper->IsCurrent()) {
    work();
    return true;
  }
  auto completion = std::make_shared<Completion>();
  looper->PostTask(from, [signal = CompletionSignal(completion),
                          work = std::move(work)]() mutable {
    work();
    signal.MarkRan();
  });
  std::unique_lock<std::mutex> guard(completion->lock);
  // The predicate also covers a task that was gone before the wait began.
  completion->done_changed.wait(guard, [&] { return completion->done; });
  if (!completion->ran) {
    KLOG(1) << "kevda's main looper is shutting down, call dropped: "
            << from.file() << ":" << from.line();
  }
  return completion->ran;
}

void PostToMainLooper(const base::Location& from, base::OnceClosure work) {
  std::shared_ptr<base::threading::Looper> looper = LooperThread::MainLooper();
  if (!looper) {
    work();
    return;
  }
  looper->PostTask(from, std::move(work));
}

}  // namespace tv
