// One update-check request: a fresh request of the API service (a GET of the
// address alone, nothing added) with the operation as its response delegate,
// its reply carried back by a promise to the looper that asked. Releasing
// the operation cancels the request; its callback then never runs. Main
// looper, where the API service's requests live and answer; Request, Cancel
// and the reply check it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/future.h"
#include "base/threading/looper_checker.h"
#include "kevda/cgi/cgi_request_impl.h"
#include "kevda/services/update/update.h"

namespace UPDATE_CORE {

struct UpgradeRequestParam {
  // The complete check address, query included.
  std::string url;
  Update::CheckUpdateFrom from_where = Update::kCheckFromUnknown;
};

class UpgradeResponse {
 public:
  // The HTTP status, or the API client's own (negative) code.
  int32_t code = 0;
  std::string data;
};

class IUpgradeRequestOperation {
 public:
  virtual ~IUpgradeRequestOperation() = default;
  virtual bool Request(const UpgradeRequestParam& param,
                       std::function<void(const UpgradeResponse&)>&& done) = 0;
  virtual void Cancel() = 0;
};

class UpgradeRequestOperation : public IUpgradeRequestOperation,
                                public kevda::ICGIResponseDelegate {
 public:
  UpgradeRequestOperation() = default;
  ~UpgradeRequestOperation() override;

  // False when the API service does not take the request (it is missing or
  // shut down); the callback then never runs.
  bool Request(const UpgradeRequestParam& param,
               std::function<void(const UpgradeResponse&)>&& done) override;
  // Withdraws the request from the API service and destroys it.
  void Cancel() override;

  // kevda::ICGIResponseDelegate: the request ended, `status` the HTTP status
  // or the API client's own (negative) code, `data` the body as received.
  int64_t OnResponse(kevda::CGIRequestImpl* request,
                     int32_t status,
                     const char* data,
                     int32_t length) override;

 private:
  std::unique_ptr<kevda::CGIRequestImpl> request_;
  std::shared_ptr<base::threading::Promise<UpgradeResponse>> promise_;
  // Held while the operation lives: a reply already on its way to the
  // requesting looper is dropped once the operation is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  const base::threading::LooperChecker checker_{"UpgradeRequestOperation"};
};

}  // namespace UPDATE_CORE
