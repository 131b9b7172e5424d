// The SSE service (core service 14): starts event-stream requests in one
// queue per host of their URL, in submission order, at most
// "sse_max_running_requests" (12) at once per host.
#pragma once

#include <functional>
#include <memory>

#include "base/cancellation_token.h"
#include "kevda/framework/runtime/service.h"
#include "kevda/services/sse/sse_request_impl.h"

namespace kevda::sse {

class SSEService : public CoreService {
 public:
  // Main looper. `rejected` takes back, inside the call, a request that
  // cannot be queued (null, or a URL without a host). Cancelling `token`
  // cancels the request: a waiting one is destroyed at once, a running one
  // is stopped.
  virtual void Submit(
      std::unique_ptr<ISSERequest> request,
      std::function<void(std::unique_ptr<ISSERequest>)> rejected,
      std::shared_ptr<base::CancellationToken> token) = 0;
};

// Core service 14; null before the runtime starts or after it stops.
SSEService* QuerySSEService();

void RegisterSSEServices();

}  // namespace kevda::sse
