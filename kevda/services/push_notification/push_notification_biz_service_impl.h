#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/push_notification/push_notification_biz_service.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

// Relays the server's notification push to its listeners.
//
// Main looper only: the notification model adds and removes its listener
// there and the server push answers there; the entry points check it.
class PushNotificationBizServiceImpl
    : public std::enable_shared_from_this<PushNotificationBizServiceImpl>,
      public PushNotificationBizService,
      public server_push::RawDataPushDelegate {
 public:
  static constexpr uint32_t kPushType = 3;

  void OnInit() override;
  void OnUnInit() override;

  void AddPushNotificationBizListener(
      PushNotificationBizListener* listener) override;
  void RemovePushNotificationBizListener(
      PushNotificationBizListener* listener) override;

  void OnPushResult(uint32_t type, const std::string& data) override;

 private:
  std::set<PushNotificationBizListener*> listeners_;
  const base::threading::LooperChecker checker_{"PushNotificationBizService"};
};

}  // namespace kevda
