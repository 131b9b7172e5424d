#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/operation_push/operation_notification_request.h"
#include "kevda/services/operation_push/operation_push_biz_service.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

// Operation notifications: fetched from the server, their state sent back,
// and the server's push relayed to the listeners.
//
// Main looper only: the notification model calls it there, and the server
// push and the replies answer there; the entry points check it.
class OperationPushBizServiceImpl
    : public std::enable_shared_from_this<OperationPushBizServiceImpl>,
      public OperationPushBizService,
      public server_push::RawDataPushDelegate {
 public:
  static constexpr uint32_t kPushType = 8;

  OperationPushBizServiceImpl();

  void OnInit() override;
  void OnUnInit() override;

  void AddOperationPushBizListener(OperationPushBizListener* listener) override;
  void RemoveOperationPushBizListener(
      OperationPushBizListener* listener) override;
  void FetchOperationNotifications(const std::string& path,
                                   const std::string& task_id) override;
  void FetchOperationNotificationsWithParams(
      const std::string& path,
      const base::variant::Variant& params) override;
  void UpdateOperationNotificationState(int32_t action,
                                        const std::string& task_id,
                                        const std::string& banner_id) override;

  void OnPushResult(uint32_t type, const std::string& content) override;

 private:
  void HandleFetchNotificationsResponse(
      const OperationNotificationListResponseParam& result);
  void HandleUpdateOPNotificationStateResponse(int32_t status, bool success);
  template <typename Fn>
  void ForEachListener(Fn&& fn);

  std::set<OperationPushBizListener*> listeners_;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  const base::threading::LooperChecker checker_{"OperationPushBizService"};
};

}  // namespace kevda
