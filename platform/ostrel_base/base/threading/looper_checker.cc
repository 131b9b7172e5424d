#include "base/threading/looper_checker.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log/log_writer.h"

namespace base::threading {

bool LooperChecker::IsOnLooper() const {
  std::shared_ptr<Looper> looper = LooperThread::LooperById(looper_);
  return !looper || looper->IsCurrent();
}

void LooperChecker::Check(const char* entry) const {
  std::shared_ptr<Looper> looper = LooperThread::LooperById(looper_);
  if (!looper || looper->IsCurrent())
    return;
  char thread_name[16] = "?";
  pthread_getname_np(pthread_self(), thread_name, sizeof(thread_name));
  KLOG(1) << unit_ << "::" << entry << " called on thread " << thread_name
          << " (" << gettid() << "), off its looper " << looper->name();
  base::log::Flush();
  // The log may go to a file nobody reads while a test fails: say it where
  // the test's output shows it too.
  std::fprintf(stderr, "%s::%s called on thread %s, off its looper %s\n", unit_,
               entry, thread_name, looper->name().c_str());
  std::abort();
}

}  // namespace base::threading
