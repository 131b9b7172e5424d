// "kPushNotification": the server's notification pushes for the pages (a
// notification of message type 1 as event 0 with every field, one of type 2
// as event 1 with its id), and the pages' click and view reports (methods 0
// to 2) through kAnalytics.
#pragma once

#include <map>
#include <string>

#include "kevda/services/push_notification/push_notification_biz_service.h"
#include "quenmark/generated/biz_models/push_notification_biz_model_base.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv {

class PushNotificationBizModel : public biz_dispatch::PushNotificationBase,
                                 public kevda::PushNotificationBizListener {
 public:
  ~PushNotificationBizModel() override;

  void Init() override;
  void UnInit() override;

  void ReceivePushNotificationMsg(
      const kevda::PushNotificationMsgInfo& info) override;

 protected:
  bool OnReportButtonClick(const ReportButtonClickArgs& args,
                           Variant* result) override;
  bool OnReportClick(Variant* result) override;
  bool OnReportView(Variant* result) override;

 private:
  void StopListening();

  bool listening_ = false;
};

// Hands a report to kAnalytics (its method 4), when it exists.
void ReportNoticeAnalytics(
    const std::string& splicing_code,
    const std::map<std::string, std::string>& properties);

// Binds kCommonNotification, kPushNotification and
// kOperationPushNotification.
void RegisterNoticeBizModels(ModelBindings& bindings);

}  // namespace tv
