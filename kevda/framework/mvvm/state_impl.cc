#include "kevda/framework/mvvm/state.h"

#include "base/log/log_writer.h"

namespace kevda::state_internal {

// Written with the names of the state operation that refused, not of these
// helpers: the lines are looked up by what the caller called.
void LogObserveWhileDispatching() {
  if (base::log::GetLogLevel() < 1)
    return;
  __logwriter(1, "state_impl.cc", __LINE__, "Observe", ::base::log::PrintLog,
              1024)
      << "cannot observe state value while dispatching value";
}

void LogCircularBinding() {
  if (base::log::GetLogLevel() < 1)
    return;
  __logwriter(1, "state_impl.cc", __LINE__, "SetFrom", ::base::log::PrintLog,
              1024)
      << "cannot bind state to a source that follows it";
}

}  // namespace kevda::state_internal
