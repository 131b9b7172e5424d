#include "kevda/services/update/update_core/upgrade_request_operation.h"

#include <memory>
#include <utility>

#include "base/threading/looper.h"
#include "kevda/services/update/update_log.h"

namespace UPDATE_CORE {

UpgradeRequestOperation::~UpgradeRequestOperation() {
  Cancel();
  promise_.reset();
}

bool UpgradeRequestOperation::Request(
    const UpgradeRequestParam& param,
    std::function<void(const UpgradeResponse&)>&& done) {
  Cancel();
  scope_ = std::make_unique<kevda::cgi::HttpRequestScope>();
  promise_ = std::make_shared<base::threading::Promise<UpgradeResponse>>();
  std::weak_ptr<bool> alive = alive_;
  promise_->GetFuture().Then(
      base::threading::LooperThread::CurrentLooper(),
      [alive, done = std::move(done)](const UpgradeResponse& response) {
        if (alive.lock() && done)
          done(response);
      },
      0, FROM_HERE);
  auto request = kevda::cgi::HttpRequestBuilder()
                     .SetUrl(param.url)
                     .SetMethod(kevda::cgi::Method::kGet)
                     .Build();
  // The scope calls back only while it lives, so `this` is still there.
  const uint64_t id = scope_->SendRequest(
      std::move(request),
      [this](const kevda::cgi::HttpResponse& reply) {
        OnReply(reply.status_code,
                reply.body ? reply.body->ToString() : std::string());
      },
      nullptr);
  return id != 0;
}

void UpgradeRequestOperation::Cancel() {
  scope_.reset();
}

void UpgradeRequestOperation::OnReply(int32_t status, std::string data) {
  UpgradeResponse response;
  response.code = status;
  response.data = std::move(data);
  if (!promise_) {
    UDC_LOG(1) << "should have a promise";
    return;
  }
  UDC_LOG(6) << "OnResponse code:" << status << " data:" << response.data;
  promise_->SetValue(std::move(response));
}

}  // namespace UPDATE_CORE
