#include "kevda/services/common/common_notification_biz_service_impl.h"

#include <vector>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

namespace {
constexpr uint32_t kPushTypes[] = {10, 11, 12};

}  // namespace

void RegisterCommonNotificationServices() {
  RegisterService<CommonNotificationBizService,
                  CommonNotificationBizServiceImpl>();
}

void CommonNotificationBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(6) << "[COMMON_NOTIFICATION] OnInit";
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService()) {
    for (uint32_t type : kPushTypes)
      push->Subscribe(type, static_cast<RawDataPushDelegate*>(this));
  }
}

void CommonNotificationBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << "[COMMON_NOTIFICATION] OnUnInit";
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService()) {
    for (uint32_t type : kPushTypes)
      push->Unsubscribe(type, static_cast<RawDataPushDelegate*>(this));
  }
}

void CommonNotificationBizServiceImpl::AddCommonNotificationBizListener(
    CommonNotificationBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddCommonNotificationBizListener");
  KLOG(6) << "[COMMON_NOTIFICATION] add listener:"
          << static_cast<const void*>(listener);
  if (listener)
    listeners_.insert(listener);
}

void CommonNotificationBizServiceImpl::RemoveCommonNotificationBizListener(
    CommonNotificationBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveCommonNotificationBizListener");
  KLOG(6) << "[COMMON_NOTIFICATION] remove listener:"
          << static_cast<const void*>(listener);
  listeners_.erase(listener);
}

void CommonNotificationBizServiceImpl::OnPushResult(
    uint32_t type,
    const std::string& content) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  if (type < 10 || type > 12)
    return;
  // A listener may leave (a model's UnInit) while another is told; each is
  // told only while it is still registered.
  const std::vector<CommonNotificationBizListener*> receivers(
      listeners_.begin(), listeners_.end());
  for (CommonNotificationBizListener* listener : receivers) {
    if (listeners_.count(listener))
      listener->OnCommonNotification(static_cast<int32_t>(type), content);
  }
}

}  // namespace kevda
