// The states of one API request, as HttpRequestScope::GetRequestState
// reports them.
#pragma once

#include <cstdint>

namespace kevda {

enum CGIRequestState : int32_t {
  kCGIRequestCreated = 0,
  kCGIRequestQueued = 1,
  kCGIRequestExecuting = 2,
  kCGIRequestCancelled = 3,
  kCGIRequestCompleted = 4,
};

}  // namespace kevda
