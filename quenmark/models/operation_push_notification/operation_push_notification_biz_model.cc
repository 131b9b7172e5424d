#include "quenmark/models/operation_push_notification/operation_push_notification_biz_model.h"

#include <map>
#include <string>

#include "base/log/log_writer.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/push_notification/push_notification_biz_model.h"

namespace tv {

using kevda::Variant;

namespace {

using Methods = biz_methods::OperationPushNotification;
constexpr int32_t kActionShown = 1;
constexpr int32_t kActionClicked = 2;
constexpr int32_t kActionClosed = 3;
constexpr char kClickCode[] = "OnClick#Push#NotificationMod#button";
constexpr char kViewCode[] = "OnView#Push#NotificationMod#null";
}  // namespace

OperationPushNotificationBizModel::~OperationPushNotificationBizModel() {
  StopListening();
}

void OperationPushNotificationBizModel::Init() {
  if (kevda::OperationPushBizService* service =
          kevda::OperationPushBizServiceInstance()) {
    service->AddOperationPushBizListener(this);
    listening_ = true;
  }
}

void OperationPushNotificationBizModel::UnInit() {
  StopListening();
}

void OperationPushNotificationBizModel::StopListening() {
  if (!listening_)
    return;
  listening_ = false;
  if (kevda::OperationPushBizService* service =
          kevda::OperationPushBizServiceInstance())
    service->RemoveOperationPushBizListener(this);
}

bool OperationPushNotificationBizModel::OnCall(int method,
                                               const Variant* args,
                                               Variant* /*result*/) {
  switch (method) {
    case Methods::Sync::kInitNotification:
      return InvokeCallInitNotification(args);
    case Methods::Sync::kShowNotificationWindow:
      return UpdateState("InvokeCallShowNotificationWindow", args, kActionShown,
                         kViewCode, nullptr);
    case Methods::Sync::kCloseNotificationWindow:
      return UpdateState("InvokeCallCloseNotificationWindow", args,
                         kActionClosed, kClickCode, "0");
    case Methods::Sync::kClickNotificationButton:
      return UpdateState("InvokeCallClickNotificationButton", args,
                         kActionClicked, kClickCode, "1");
    case Methods::Sync::kNotificationStateChanged:
      return InvokeCallNotificationStateChanged(args);
    default:
      return false;
  }
}

bool OperationPushNotificationBizModel::InvokeCallInitNotification(
    const Variant* args) {
  if (VariantMapHasField(args, "notification_enable"))
    notification_enable_ = args->GetBoolean("notification_enable");
  if (!notification_enable_) {
    KLOG(6) << "InvokeCallInitNotification with notification disable";
    return true;
  }
  KLOG(6) << "InvokeCallInitNotification";
  if (kevda::OperationPushBizService* service =
          kevda::OperationPushBizServiceInstance())
    service->FetchOperationNotifications("", "");
  return true;
}

bool OperationPushNotificationBizModel::UpdateState(const char* name,
                                                    const Variant* args,
                                                    int32_t action,
                                                    const char* splicing_code,
                                                    const char* button) {
  KLOG(6) << name;
  if (!VariantMapHasField(args, "task_id"))
    return false;
  const std::string task_id = args->GetString("task_id");
  if (kevda::OperationPushBizService* service =
          kevda::OperationPushBizServiceInstance())
    service->UpdateOperationNotificationState(action, task_id, "");
  std::map<std::string, std::string> properties = {{"MV59", "2"}};
  if (button != nullptr)
    properties["MV58"] = button;
  KLOG(6) << "Do operation push report";
  ReportNoticeAnalytics(splicing_code, properties);
  return true;
}

bool OperationPushNotificationBizModel::InvokeCallNotificationStateChanged(
    const Variant* args) {
  if (!VariantMapHasField(args, "notification_enable"))
    return false;
  notification_enable_ = args->GetBoolean("notification_enable");
  KLOG(6) << "InvokeCallNotificationStateChanged, state ==> "
          << (notification_enable_ ? "1" : "0");
  return true;
}

void OperationPushNotificationBizModel::ReceiveOperationPushMsg(
    const kevda::OperationPushMsg& msg) {
  if (!notification_enable_) {
    KLOG(6) << "ReceiveOperationPushMsg with notification disable";
    return;
  }
  if (kevda::OperationPushBizService* service =
          kevda::OperationPushBizServiceInstance())
    service->FetchOperationNotificationsWithParams(msg.url, msg.req_param);
}

void OperationPushNotificationBizModel::ReceiveOperationNotifications(
    const Variant& list) {
  Variant payload = list;
  FireEvent(Methods::Event::kNotificationsChanged, &payload);
}

}  // namespace tv
