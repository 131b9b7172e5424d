// "kOperationPushNotification": the operation banners for the pages. Method
// 1 fetches the banner list (when notifications are on), a banner push
// fetches it again, every fetched list goes out as event 1; methods 2 to 4
// tell the server that a banner was shown, closed or clicked and report it
// through kAnalytics; method 5 switches notifications on or off.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/services/operation_push/operation_push_biz_service.h"
#include "quenmark/generated/biz_models/operation_push_notification_biz_model_base.h"

namespace tv {

class OperationPushNotificationBizModel
    : public biz_dispatch::OperationPushNotificationBase,
      public kevda::OperationPushBizListener {
 public:
  ~OperationPushNotificationBizModel() override;

  void Init() override;
  void UnInit() override;

  void ReceiveOperationPushMsg(const kevda::OperationPushMsg& msg) override;
  void ReceiveOperationNotifications(const kevda::Variant& list) override;

 protected:
  // The service may be absent (null): the switch still follows the page and
  // the banner reports still go out.
  bool OnInitNotification(Service* service,
                          const InitNotificationArgs& args,
                          Variant* result) override;
  bool OnShowNotificationWindow(Service* service,
                                const ShowNotificationWindowArgs& args,
                                Variant* result) override;
  bool OnCloseNotificationWindow(Service* service,
                                 const CloseNotificationWindowArgs& args,
                                 Variant* result) override;
  bool OnClickNotificationButton(Service* service,
                                 const ClickNotificationButtonArgs& args,
                                 Variant* result) override;
  bool OnNotificationStateChanged(const NotificationStateChangedArgs& args,
                                  Variant* result) override;

 private:
  void UpdateState(Service* service,
                   const char* name,
                   const std::string& task_id,
                   int32_t action,
                   const char* splicing_code,
                   const char* button);
  void StopListening();

  // Main looper only, as every call and notification here.
  bool notification_enable_ = true;
  bool listening_ = false;
};

}  // namespace tv
