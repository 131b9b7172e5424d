/*
 * Links the pages to the operation push service in both directions. Inward, a push or a page's
 * init call asks the service for the banner list, and the list comes back later through the
 * listener callback and goes on to the pages as an event. Outward, a page's show, close or click
 * call is told to the service and then reported to analytics. The shared switch
 * notification_enable_ holds back only the fetches, while listening_ makes sure that a listener
 * which was added is taken off once.
 */
#include "quenmark/models/operation_push_notification/operation_push_notification_biz_model.h"

#include <map>
#include <string>

#include "base/log/log_writer.h"
#include "quenmark/models/push_notification/push_notification_biz_model.h"

namespace tv {

using kevda::Variant;

namespace {

constexpr int32_t kActionShown = 1;
constexpr int32_t kActionClicked = 2;
constexpr int32_t kActionClosed = 3;
// Close and click both report under this code; the button value, "0" for close and "1" for click,
// tells them apart.
constexpr char kClickCode[] = "OnClick#Push#NotificationMod#button";
constexpr char kViewCode[] = "OnView#Push#NotificationMod#null";
}  // namespace

// Covers a model destroyed without UnInit. After UnInit it does nothing, as listening_ is false by
// then.
OperationPushNotificationBizModel::~OperationPushNotificationBizModel() {
  StopListening();
}

void OperationPushNotificationBizModel::Init() {
  if (kevda::OperationPushBizService* service =
          kevda::OperationPushBizServiceInstance()) {
    service->AddOperationPushBizListener(this);
    // Set only when a service took the listener, so that without one StopListening has nothing to
    // undo.
    listening_ = true;
  }
}

void OperationPushNotificationBizModel::UnInit() {
  StopListening();
}

void OperationPushNotificationBizModel::StopListening() {
  if (!listening_)
    return;
  // Cleared before the lookup, so a later call returns early even if the service was already gone
  // here.
  listening_ = false;
  if (kevda::OperationPushBizService* service =
          kevda::OperationPushBizServiceInstance())
    service->RemoveOperationPushBizListener(this);
}

bool OperationPushNotificationBizModel::OnInitNotification(
    Service* service,
    const InitNotificationArgs& args,
    Variant* /*result*/) {
  // A call without the field keeps the earlier value: after method 5 switched notifications off, a
  // bare init call leaves them off and fetches nothing.
  if (args.has_notification_enable)
    notification_enable_ = args.notification_enable;
  if (!notification_enable_) {
    KLOG(6) << "InvokeCallInitNotification with notification disable";
    return true;
  }
  KLOG(6) << "InvokeCallInitNotification";
  if (service != nullptr)
    service->FetchOperationNotifications("", "");
  return true;
}

bool OperationPushNotificationBizModel::OnShowNotificationWindow(
    Service* service,
    const ShowNotificationWindowArgs& args,
    Variant* /*result*/) {
  UpdateState(service, "InvokeCallShowNotificationWindow", args.task_id,
              kActionShown, kViewCode, nullptr);
  return true;
}

bool OperationPushNotificationBizModel::OnCloseNotificationWindow(
    Service* service,
    const CloseNotificationWindowArgs& args,
    Variant* /*result*/) {
  UpdateState(service, "InvokeCallCloseNotificationWindow", args.task_id,
              kActionClosed, kClickCode, "0");
  return true;
}

bool OperationPushNotificationBizModel::OnClickNotificationButton(
    Service* service,
    const ClickNotificationButtonArgs& args,
    Variant* /*result*/) {
  UpdateState(service, "InvokeCallClickNotificationButton", args.task_id,
              kActionClicked, kClickCode, "1");
  return true;
}

// The service hears of the state first, then the report goes out; without a service only the
// report is made. A null button leaves MV58 out.
void OperationPushNotificationBizModel::UpdateState(Service* service,
                                                    const char* name,
                                                    const std::string& task_id,
                                                    int32_t action,
                                                    const char* splicing_code,
                                                    const char* button) {
  KLOG(6) << name;
  if (service != nullptr)
    service->UpdateOperationNotificationState(action, task_id, "");
  // A click sends MV59 "2" and MV58 "1"; a shown banner sends MV59 alone.
  std::map<std::string, std::string> properties = {{"MV59", "2"}};
  if (button != nullptr)
    properties["MV58"] = button;
  KLOG(6) << "Do operation push report";
  ReportNoticeAnalytics(splicing_code, properties);
}

bool OperationPushNotificationBizModel::OnNotificationStateChanged(
    const NotificationStateChangedArgs& args,
    Variant* /*result*/) {
  // Switching on fetches nothing by itself; the next push or init call does.
  notification_enable_ = args.notification_enable;
  KLOG(6) << "InvokeCallNotificationStateChanged, state ==> "
          << (notification_enable_ ? "1" : "0");
  return true;
}

void OperationPushNotificationBizModel::ReceiveOperationPushMsg(
    const kevda::OperationPushMsg& msg) {
  // A push that comes while notifications are off is dropped, not kept for later.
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
  // The switch is not asked here, so a list requested before it went off still reaches the pages.
  FireNotificationsChanged(list);
}

}  // namespace tv
