// Tests only: the identity service's start-up watchdog, request ids and app
// key.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kevda/services/lorvid/lorvid_biz_service_impl.h"

namespace kevda {

class LorvidBizServiceTestPeer {
 public:
  // The delay the start-up watchdog was armed with (0: not armed).
  static uint64_t startup_watchdog_delay_ms(
      const LorvidBizServiceImpl& service) {
    return service.startup_delay_ms_;
  }
  // Runs the watchdog's task at once. Main looper.
  static void RunStartupWatchdog(LorvidBizServiceImpl& service) {
    service.OnStartupWatchdog();
  }
  // The app key of services started from now on (empty: the build's).
  static void SetAppKey(const std::string& app_key) {
    std::lock_guard lock(LorvidBizServiceImpl::AppKeyMutex());
    LorvidBizServiceImpl::AppKeyOfNewServices() =
        app_key.empty() ? LorvidBizServiceImpl::BuildAppKey() : app_key;
  }
  static void SetNextRequestId(LorvidBizServiceImpl& service, int64_t id) {
    std::lock_guard lock(service.task_mutex_);
    service.next_request_id_ = id;
  }
  static int64_t last_request_id(LorvidBizServiceImpl& service) {
    std::lock_guard lock(service.task_mutex_);
    return service.last_request_id_;
  }
};

}  // namespace kevda
