// "kOperationPushNotification": the operation banners for the pages. Method
// 1 fetches the banner list (when notifications are on), a banner push
// fetches it again, every fetched list goes out as event 1; methods 2 to 4
// tell the server that a banner was shown, closed or clicked and report it
// through kAnalytics; method 5 switches notifications on or off.
#pragma once

#include "kevda/framework/mvvm/model.h"
#include "kevda/services/operation_push/operation_push_biz_service.h"

namespace tv {

class OperationPushNotificationBizModel
    : public kevda::BaseModel,
      public kevda::OperationPushBizListener {
 public:
  ~OperationPushNotificationBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method,
              const kevda::Variant* args,
              kevda::Variant* result) override;

  void ReceiveOperationPushMsg(const kevda::OperationPushMsg& msg) override;
  void ReceiveOperationNotifications(const kevda::Variant& list) override;

 private:
  bool InvokeCallInitNotification(const kevda::Variant* args);
  bool UpdateState(const char* name,
                   const kevda::Variant* args,
                   int32_t action,
                   const char* splicing_code,
                   const char* button);
  bool InvokeCallNotificationStateChanged(const kevda::Variant* args);
  void StopListening();

  // Main looper only, as every call and notification here.
  bool notification_enable_ = true;
  bool listening_ = false;
};

}  // namespace tv
