// One update-check request: a GET sent through the API request builder (its
// rules and common headers), its reply carried back by a promise to the
// looper that asked. Releasing the operation cancels the request; its
// callback then never runs. Main looper, where the API requests live.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/future.h"
#include "kevda/cgi/http_request.h"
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

class UpgradeRequestOperation : public IUpgradeRequestOperation {
 public:
  UpgradeRequestOperation() = default;
  ~UpgradeRequestOperation() override;

  bool Request(const UpgradeRequestParam& param,
               std::function<void(const UpgradeResponse&)>&& done) override;
  void Cancel() override;

  // The reply: `status` the HTTP status or the API client's own (negative)
  // code, `data` the body as received.
  void OnReply(int32_t status, std::string data);

 private:
  // Destroyed to cancel the request.
  std::unique_ptr<kevda::cgi::HttpRequestScope> scope_;
  std::shared_ptr<base::threading::Promise<UpgradeResponse>> promise_;
  // Held while the operation lives: a reply already on its way to the
  // requesting looper is dropped once the operation is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace UPDATE_CORE
