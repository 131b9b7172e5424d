/*
 * Posts through a local shared reference to the main looper, so the looper object outlives the
 * call.
 */
#include "base/threading/main_looper.h"

#include "base/threading/looper.h"

namespace base::threading {

bool PostToMainLooper(const Location& from, OnceClosure task) {
  std::shared_ptr<Looper> main = LooperThread::MainLooper();
  if (!main)
    return false;
  main->PostTask(from, std::move(task));
  return true;
}

}  // namespace base::threading
