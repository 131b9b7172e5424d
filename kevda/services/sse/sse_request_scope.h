// What a service owns to send event-stream requests: every request sent
// through a scope is tracked from sending to completion, and destroying the
// scope cancels those still alive, so that no listener call outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/cancellation_token.h"
#include "kevda/services/sse/sse_request_impl.h"

namespace kevda::sse {

class SSERequestScopeImpl
    : public std::enable_shared_from_this<SSERequestScopeImpl> {
 public:
  // Main looper. Every outcome reaches `listener` (which must stay valid
  // until the request completes or is cancelled); a request that is not
  // submitted completes with (-500, -500) or (-500, -503) on a later
  // main-looper turn. A request whose token is already cancelled is dropped
  // without a call.
  void SendRequest(std::unique_ptr<SSERequest> request,
                   SSEEventListener* listener,
                   SSEMessageParser message_parser,
                   std::shared_ptr<base::CancellationToken> token);
  void Cancel(uint64_t request_id);
  void CancelAll();

  size_t tracked_count() const { return tokens_.size(); }

 private:
  struct Rejected {
    std::unique_ptr<SSERequestImpl> request;
    int32_t status_code;
    int32_t connect_error_code;
  };

  void CreateCancellationToken(
      const std::shared_ptr<base::CancellationToken>& token,
      uint64_t request_id);
  void InvokeOnRequestDealloc(SSERequestImpl* request, uint64_t request_id);
  void PurgeRejectedRequests();
  std::shared_ptr<base::CancellationToken> TakeCancellationToken(
      uint64_t request_id);

  std::unordered_map<uint64_t, std::shared_ptr<base::CancellationToken>>
      tokens_;
  std::vector<Rejected> rejected_;
};

class SSERequestScope {
 public:
  SSERequestScope();
  SSERequestScope(const SSERequestScope&) = delete;
  SSERequestScope& operator=(const SSERequestScope&) = delete;
  ~SSERequestScope();

  // Cancel one request by cancelling `token`.
  void SendRequest(std::unique_ptr<SSERequest> request,
                   SSEEventListener* listener,
                   SSEMessageParser message_parser,
                   std::shared_ptr<base::CancellationToken> token);

 private:
  friend class SSETestPeer;
  std::shared_ptr<SSERequestScopeImpl> impl_;
};

}  // namespace kevda::sse
