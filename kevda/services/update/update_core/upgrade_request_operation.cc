/*
 * Sends one update check through the API service and hands the reply to the caller's callback as
 * an UpgradeResponse. Request links the callback to a new promise, which OnResponse fulfils.
 * Request, OnResponse and the destructor all go through Cancel, so at most one request is held.
 */
#include "kevda/services/update/update_core/upgrade_request_operation.h"

#include <memory>
#include <utility>

#include "base/threading/looper.h"
#include "kevda/cgi/cgi_service_impl.h"
#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {

UpgradeRequestOperation::~UpgradeRequestOperation() {
  Cancel();
  promise_.reset();
}

bool UpgradeRequestOperation::Request(
    const UpgradeRequestParam& param,
    std::function<void(const UpgradeResponse&)>&& done) {
  CHECK_ON_LOOPER(checker_, "Request");
  Cancel();
  kevda::CGIServiceImpl* service = kevda::GetCGIServiceImpl();
  if (service)
    request_ = service->CreateRequest();
  // Catches a missing service and a null result from CreateRequest alike; Cancel has emptied
  // request_ above, so an earlier request cannot pass this test.
  if (!request_) {
    UDC_LOG(3) << "cgi service is null, check request not sent";
    return false;
  }
  request_->SetUrl(param.url.c_str());
  // Before the request goes: its reply never comes without a promise.
  promise_ = std::make_shared<base::threading::Promise<UpgradeResponse>>();
  // The continuation captures this weak pointer instead of `this`, so a pending reply does not
  // extend the operation's life.
  std::weak_ptr<bool> alive = alive_;
  promise_->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      [alive, done = std::move(done)](const UpgradeResponse& response) {
        if (alive.lock() && done)
          done(response);
      },
      0, FROM_HERE);
  return service->Request(request_.get(), this);
}

void UpgradeRequestOperation::Cancel() {
  // Nothing to withdraw: an operation without a request may go anywhere.
  if (!request_)
    return;
  CHECK_ON_LOOPER(checker_, "Cancel");
  request_->Cancel();
  request_.reset();
}

int64_t UpgradeRequestOperation::OnResponse(kevda::CGIRequestImpl* request,
                                            int32_t status,
                                            const char* data,
                                            int32_t length) {
  (void)request;
  CHECK_ON_LOOPER(checker_, "OnResponse");
  // The request is finished: it leaves the service's queues now.
  Cancel();
  if (!promise_) {
    UDC_LOG(1) << "should have a promise";
    return 0;
  }
  UpgradeResponse response;
  response.code = status;
  // A null body or a length of 0 or less leaves the text empty, yet the code is still delivered.
  // Unchecked, a length of -1 would cast to a huge size_t.
  if (data && length > 0)
    response.data.assign(data, static_cast<size_t>(length));
  UDC_LOG(6) << "OnResponse code:" << status << " data:" << response.data;
  promise_->SetValue(std::move(response));
  return 0;
}

}  // namespace UPDATE_CORE
