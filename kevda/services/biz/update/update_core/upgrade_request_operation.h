// One update-check request: sent through the API client, its reply carried
// back by a promise to the looper that asked. Releasing the operation
// cancels the request; its callback then never runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/future.h"
#include "kevda/services/biz/update/update.h"
#include "kevda/services/core/cgi/cgi_service.h"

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

  bool Request(const UpgradeRequestParam& param,
               std::function<void(const UpgradeResponse&)>&& done) override;
  void Cancel() override;

  int64_t OnResponse(kevda::ICGIRequest* request,
                     int32_t status,
                     const char* data,
                     int32_t length) override;

 private:
  std::unique_ptr<kevda::ICGIRequest> request_;
  std::shared_ptr<base::threading::Promise<UpgradeResponse>> promise_;
  // Held while the operation lives: a reply already on its way to the
  // requesting looper is dropped once the operation is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace UPDATE_CORE
