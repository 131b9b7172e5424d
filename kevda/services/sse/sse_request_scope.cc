/*
 * Turns each send into a tracked request: checked, numbered, paired with a token in tokens_, then
 * submitted to the service. The entry in tokens_ is the link for cancelling, and it goes when the
 * request is cancelled by id, refused or deallocated. Refused requests take another path: they
 * gather in rejected_ and complete from a posted task, so the listener is not called inside the
 * send. Callbacks hold the scope weakly and do nothing to it once it is gone.
 */
#include "kevda/services/sse/sse_request_scope.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/services/sse/sse_service.h"

namespace kevda::sse {

namespace {

uint64_t NextRequestId() {
  // Main looper only.
  static uint64_t last = 0;
  // The counter is shared by all scopes, so an id is unique in the process; the first is 1.
  return ++last;
}

}  // namespace

SSERequestScope::SSERequestScope()
    : impl_(std::make_shared<SSERequestScopeImpl>()) {}

SSERequestScope::~SSERequestScope() {
  // Cancelling must come before the reset: submitted requests belong to the service, and dropping
  // impl_ alone would leave them running.
  if (impl_)
    impl_->CancelAll();
  impl_.reset();
}

void SSERequestScope::SendRequest(
    std::unique_ptr<SSERequest> request,
    SSEEventListener* listener,
    SSEMessageParser message_parser,
    std::shared_ptr<base::CancellationToken> token) {
  if (!impl_) {
    KLOG(1) << "NOTREACHED() hit."
            << "impl_ is null";
    return;
  }
  impl_->SendRequest(std::move(request), listener, std::move(message_parser),
                     std::move(token));
}

void SSERequestScopeImpl::SendRequest(
    std::unique_ptr<SSERequest> request,
    SSEEventListener* listener,
    SSEMessageParser message_parser,
    std::shared_ptr<base::CancellationToken> token) {
  auto impl = std::make_unique<SSERequestImpl>(
      std::move(request), listener, std::move(message_parser),
      base::threading::LooperThread::MainLooper());
  if (!impl->IsValid()) {
    KLOG(1) << "invalid request or listener or message parser";
    rejected_.push_back({std::move(impl), -500, -500});
    PurgeRejectedRequests();
    return;
  }
  // Cancelled before it was sent: like any cancelled request, it is never
  // started and its listener hears nothing.
  if (token && token->IsCancelled()) {
    KLOG(6) << this << " SSE request cancelled before sending, dropped";
    return;
  }
  SSEService* service = QuerySSEService();
  if (!service) {
    KLOG(1) << "failed to query SSE service";
    rejected_.push_back({std::move(impl), -500, -503});
    PurgeRejectedRequests();
    return;
  }
  const uint64_t id = NextRequestId();
  // Both calls must precede Submit: the token is read from the map below, and the request is moved
  // away.
  CreateCancellationToken(token, id);
  InvokeOnRequestDealloc(impl.get(), id);
  KLOG(6) << this << " submit SSE request, request_id: " << id;
  impl->MarkSubmitted();
  std::shared_ptr<base::CancellationToken> scope_token = tokens_[id];
  service->Submit(
      std::move(impl),
      [weak = weak_from_this(), id](std::unique_ptr<ISSERequest> refused) {
        KLOG(1) << "Failed to submit SSE request, request_id: " << id;
        auto self = weak.lock();
        if (!self)
          return;
        // A refused request is no longer cancellable by id; its outcome now comes from rejected_.
        self->tokens_.erase(id);
        // Ownership moves from the interface pointer to the implementation type. The release
        // happens only after the cast succeeds, so a null or foreign request stays with `refused`.
        if (auto* impl = dynamic_cast<SSERequestImpl*>(refused.get())) {
          refused.release();
          self->rejected_.push_back(
              {std::unique_ptr<SSERequestImpl>(impl), -500, -503});
          self->PurgeRejectedRequests();
        } else {
          refused.reset();
          KLOG(1) << "Invalid request type for request_id: " << id;
        }
      },
      std::move(scope_token));
}

void SSERequestScopeImpl::CreateCancellationToken(
    const std::shared_ptr<base::CancellationToken>& token,
    uint64_t request_id) {
  // The entry is made even without a caller's token, so that CancelAll can reach the request. With
  // one, cancelling it leads through Cancel to this second token, which the service listens to.
  tokens_[request_id] = base::CancellationToken::Create();
  if (!token)
    return;
  token->RegisterCancelCallback([weak = weak_from_this(), request_id] {
    KLOG(6) << "SSE request canceled, request_id: " << request_id;
    if (auto self = weak.lock())
      self->Cancel(request_id);
  });
}

void SSERequestScopeImpl::InvokeOnRequestDealloc(SSERequestImpl* request,
                                                 uint64_t request_id) {
  request->AddDeallocCallback([weak = weak_from_this(), request_id] {
    KLOG(6) << "SSE request dealloc, request_id: " << request_id;
    if (auto self = weak.lock())
      self->tokens_.erase(request_id);
  });
}

void SSERequestScopeImpl::Cancel(uint64_t request_id) {
  // The entry is taken out first, because cancelling a waiting request destroys it inside the call
  // and its dealloc callback erases the same id.
  if (auto token = TakeCancellationToken(request_id)) {
    token->Cancel();
    return;
  }
  KLOG(1) << this
          << " failed to cancel SSE Request, request_id: " << request_id;
}

void SSERequestScopeImpl::CancelAll() {
  KLOG(6) << this << " cancel all SSE requests";
  // Iterates over a copy: a cancel can destroy a request at once, and its dealloc callback would
  // then erase from tokens_ during the loop.
  const auto tokens = tokens_;
  for (const auto& [id, token] : tokens)
    token->Cancel();
}

std::shared_ptr<base::CancellationToken>
SSERequestScopeImpl::TakeCancellationToken(uint64_t request_id) {
  auto it = tokens_.find(request_id);
  if (it == tokens_.end())
    return nullptr;
  auto token = std::move(it->second);
  tokens_.erase(it);
  return token;
}

void SSERequestScopeImpl::PurgeRejectedRequests() {
  KLOG(6) << this << " purge all rejected SSE requests: sse_requests_size = "
          << rejected_.size();
  auto main = base::threading::LooperThread::MainLooper();
  if (!main)
    return;
  // Each refusal posts a task, but the first to run takes the whole batch: after two refusals in
  // one turn, it completes both and the second finds an empty list.
  main->PostTask(FROM_HERE, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    // Moved to a local because completing calls listeners, which may send again and add to
    // rejected_ during the loop.
    auto rejected = std::move(self->rejected_);
    self->rejected_.clear();
    for (auto& entry : rejected) {
      if (entry.request) {
        entry.request->CompleteRejected(entry.status_code,
                                        entry.connect_error_code);
      } else {
        KLOG(1) << "request is null";
      }
    }
  });
}

}  // namespace kevda::sse
