#include "quenmark/include/memory_util.h"

#include "base/location.h"
#include "base/threading/looper.h"

namespace tv {

namespace {

void ReleaseDescriptor(ArcDescriptor* descriptor) {
  if (descriptor->release)
    descriptor->release(descriptor->ctx);
  delete descriptor;
}

// The holder kept for a thread whose looper cannot take the task.
thread_local std::shared_ptr<void> t_last_retained;

}  // namespace

ArcEntity MakeArcEntity(ArcDescriptor* descriptor) {
  if (!descriptor)
    return nullptr;
  return ArcEntity(descriptor, &ReleaseDescriptor);
}

namespace internal {

void RetainHolderUntilNextLoop(std::shared_ptr<void> holder) {
  auto looper = base::threading::LooperThread::CurrentLooper();
  if (looper) {
    const long owners = holder.use_count();
    looper->PostTask(FROM_HERE, [kept = holder]() {});
    // A looper that has quit drops the task at once (the task is this
    // thread's looper's, so it cannot have run meanwhile); then the thread
    // keeps the holder itself, so the caller never reads freed memory.
    if (holder.use_count() > owners)
      return;
  }
  t_last_retained = std::move(holder);
}

}  // namespace internal

}  // namespace tv
