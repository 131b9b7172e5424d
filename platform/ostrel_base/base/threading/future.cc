#include "base/threading/future.h"

#include "base/log/log_writer.h"

namespace base::future::internal {
namespace {

// Time-outs of futures run on one thread of their own, so they fire whether
// or not the process-wide loopers exist. It is never stopped: a future may
// set a time-out at any moment of the process's life, also during exit.
threading::Looper& TimeoutLooper() {
  static auto* looper = new std::shared_ptr<threading::Looper>(
      threading::LooperThread::Create("ostrel-timeout"));
  return **looper;
}

}  // namespace

uint64_t ScheduleTimeout(uint64_t delay_ms, OnceClosure fire) {
  return TimeoutLooper().PostTask(FROM_HERE, std::move(fire), delay_ms);
}

void CancelTimeout(uint64_t handle) {
  TimeoutLooper().CancelTask(handle);
}

void ReportThenFailure(const char* message) {
  KLOG(1) << message;
}

}  // namespace base::future::internal
