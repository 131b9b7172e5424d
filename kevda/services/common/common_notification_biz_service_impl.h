#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/common/common_notification_biz_service.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

// Relays the server's common notification pushes to its listeners.
//
// Main looper only: the notification model adds and removes its listener
// there and the server push answers there; the entry points check it.
class CommonNotificationBizServiceImpl
    : public CommonNotificationBizService,
      public server_push::RawDataPushDelegate,
      public std::enable_shared_from_this<CommonNotificationBizServiceImpl> {
 public:
  void OnInit() override;
  void OnUnInit() override;

  void AddCommonNotificationBizListener(
      CommonNotificationBizListener* listener) override;
  void RemoveCommonNotificationBizListener(
      CommonNotificationBizListener* listener) override;

  void OnPushResult(uint32_t type, const std::string& content) override;

 private:
  std::set<CommonNotificationBizListener*> listeners_;
  const base::threading::LooperChecker checker_{"CommonNotificationBizService"};
};

}  // namespace kevda
