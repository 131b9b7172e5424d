/*
 * Sends an update check and turns the API client's callback into a promise that runs the caller's
 * function on the looper Request was called from. Request stores both the pending request and the
 * promise; OnResponse releases the first and fulfils the second.
 */
#include "kevda/services/biz/update/update_core/upgrade_request_operation.h"

#include <utility>

#include "base/threading/looper.h"
#include "kevda/services/biz/update/update_log.h"

namespace UPDATE_CORE {

UpgradeRequestOperation::~UpgradeRequestOperation() {
  Cancel();
  promise_.reset();
}

bool UpgradeRequestOperation::Request(
    const UpgradeRequestParam& param,
    std::function<void(const UpgradeResponse&)>&& done) {
  kevda::ICGIService* service = kevda::GetCGIService();
  if (!service) {
    UDC_LOG(1) << "cgi service is null";
    return false;
  }
  // A new Request replaces one still pending, which is cancelled before request_ is overwritten.
  Cancel();
  request_ = kevda::CreateRequest();
  if (!request_) {
    UDC_LOG(1) << "create request failed";
    return false;
  }
  request_->SetUrl(param.url.c_str());
  promise_ = std::make_shared<base::threading::Promise<UpgradeResponse>>();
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
  if (!request_)
    return;
  request_->Cancel();
  request_.reset();
}

int64_t UpgradeRequestOperation::OnResponse(kevda::ICGIRequest* /*request*/,
                                            int32_t status,
                                            const char* data,
                                            int32_t length) {
  UpgradeResponse response;
  response.code = status;
  // Exactly length bytes are copied, so the reply needs no terminator; null data or a length of 0
  // or less leaves the string empty. The copy comes before Cancel releases the request.
  if (data && length > 0)
    response.data.assign(data, static_cast<size_t>(length));
  Cancel();
  if (!promise_) {
    UDC_LOG(1) << "should have a promise";
    return 0;
  }
  UDC_LOG(6) << "OnResponse code:" << status << " data:" << response.data;
  promise_->SetValue(std::move(response));
  return 0;
}

}  // namespace UPDATE_CORE
