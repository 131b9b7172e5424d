// Tests only: what the log upload service and its controller keep to
// themselves.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kevda/services/upload_log/log_controller.h"
#include "kevda/services/upload_log/upload_log_biz_service_impl.h"

namespace kevda {

class UploadLogBizServiceTestPeer {
 public:
  // The signing secret from now on ("" as in a build without one).
  static void SetRecordSecret(const std::string& secret) {
    std::lock_guard lock(UploadLogBizServiceImpl::SecretMutex());
    UploadLogBizServiceImpl::RecordSecret() = secret;
  }
  // Main looper.
  static const UploadLogParams& active_upload(
      const UploadLogBizServiceImpl& service) {
    return service.active_upload_log_;
  }
};

class LogControllerTestPeer {
 public:
  // The delay of the daily check from now on.
  static void SetFirstCheckDelayMs(uint64_t ms) {
    LogController::FirstCheckDelayMs() = ms;
  }
};

}  // namespace kevda
