// Tests only: what the SSE service and a request scope keep to themselves.
#pragma once

#include <memory>
#include <string>

#include "kevda/services/sse/sse_request_scope.h"
#include "kevda/services/sse/sse_service_impl.h"

namespace kevda::sse {

class SSETestPeer {
 public:
  // The queue of a host, or null. On the service's looper.
  static SSETaskQueue* queue(const SSEServiceImpl& service,
                             const std::string& host) {
    auto it = service.queues_.find(host);
    return it == service.queues_.end() ? nullptr : it->second.get();
  }
  static const std::shared_ptr<SSERequestScopeImpl>& impl(
      const SSERequestScope& scope) {
    return scope.impl_;
  }
};

}  // namespace kevda::sse
