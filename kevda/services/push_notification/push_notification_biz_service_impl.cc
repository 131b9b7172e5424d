#include "kevda/services/push_notification/push_notification_biz_service_impl.h"

#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

using base::json::JsonValue;

void RegisterPushNotificationServices() {
  RegisterService<PushNotificationBizService, PushNotificationBizServiceImpl>();
}

bool ReadPushNotificationMsg(const std::string& data,
                             PushNotificationMsgInfo& info) {
  JsonValue push;
  if (push.ParseFromJson(data, data.size(), 2, true) != 0) {
    KLOG(6) << "data parse error";
  }
  if (!push["msgType"].IsInteger() || !push["notificationId"].IsString()) {
    KLOG(6) << "data is error";
    return false;
  }
  info = PushNotificationMsgInfo();
  info.msg_type = push["msgType"].AsInteger();
  info.notification_id = push["notificationId"].AsString();
  const struct {
    const char* key;
    std::string PushNotificationMsgInfo::*field;
  } texts[] = {
      {"agentId", &PushNotificationMsgInfo::agent_id},
      {"title", &PushNotificationMsgInfo::title},
      {"content", &PushNotificationMsgInfo::content},
      {"urlScheme", &PushNotificationMsgInfo::url_scheme},
      {"intent", &PushNotificationMsgInfo::intent},
      {"audienceType", &PushNotificationMsgInfo::audience_type},
      {"taskId", &PushNotificationMsgInfo::task_id},
      {"traceId", &PushNotificationMsgInfo::trace_id},
      {"eventFrom", &PushNotificationMsgInfo::event_from},
      {"conversationId", &PushNotificationMsgInfo::conversation_id},
      {"button_text", &PushNotificationMsgInfo::button_text},
      {"project_id", &PushNotificationMsgInfo::project_id},
      {"display_time", &PushNotificationMsgInfo::display_time},
      {"icon", &PushNotificationMsgInfo::icon},
  };
  for (const auto& text : texts) {
    const JsonValue& value = push[text.key];
    if (value.IsString())
      info.*text.field = value.AsString();
  }
  if (push["remind_type"].IsInteger())
    info.remind_type = push["remind_type"].AsInteger();
  if (push["scene_id"].IsInteger())
    info.scene_id = push["scene_id"].AsInteger();
  return true;
}

void PushNotificationBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void PushNotificationBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void PushNotificationBizServiceImpl::AddPushNotificationBizListener(
    PushNotificationBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddPushNotificationBizListener");
  KLOG(6) << "";
  // A null listener would crash the next push.
  if (listener)
    listeners_.insert(listener);
}

void PushNotificationBizServiceImpl::RemovePushNotificationBizListener(
    PushNotificationBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemovePushNotificationBizListener");
  KLOG(6) << "";
  listeners_.erase(listener);
}

void PushNotificationBizServiceImpl::OnPushResult(uint32_t type,
                                                  const std::string& data) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  if (type != kPushType) {
    KLOG(6) << "type:" << type;
    return;
  }
  if (listeners_.empty()) {
    KLOG(6) << "no listeners";
    return;
  }
  PushNotificationMsgInfo info;
  if (!ReadPushNotificationMsg(data, info))
    return;
  // A listener may leave (a model's UnInit) while another is told; each is
  // told only while it is still registered.
  const std::vector<PushNotificationBizListener*> receivers(listeners_.begin(),
                                                            listeners_.end());
  for (PushNotificationBizListener* listener : receivers) {
    if (listeners_.count(listener))
      listener->ReceivePushNotificationMsg(info);
  }
}

}  // namespace kevda
