#include "kevda/services/velmo_associate/velmo_associate_push_biz_service_impl.h"

#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

void RegisterVelmoAssociatePushServices() {
  RegisterService<VelmoAssociatePushBizService, VelmoAssociateBizServiceImpl>();
}

bool ReadVelmoAssociatePushMsg(const std::string& content,
                               VelmoAssociatePushMsgInfo& info) {
  base::json::JsonValue push;
  if (push.ParseFromJson(content, content.size(), 2, true) != 0) {
    KLOG(6) << "[velmo_partner] OnPushResult data parse error";
    return false;
  }
  KLOG(6) << "[velmo_partner] OnPushResult data = " << content;
  const base::json::JsonValue& action = push["action"];
  if (!action.IsString()) {
    KLOG(6) << "[velmo_partner] OnPushResult data is error";
    return false;
  }
  info.action = action.AsString();
  return true;
}

void VelmoAssociateBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void VelmoAssociateBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void VelmoAssociateBizServiceImpl::AddConversationPushBizListener(
    VelmoAssociateBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddConversationPushBizListener");
  KLOG(6) << "";
  // A null listener would crash the next push.
  if (listener)
    listeners_.insert(listener);
}

void VelmoAssociateBizServiceImpl::RemoveConversationPushBizListener(
    VelmoAssociateBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveConversationPushBizListener");
  KLOG(6) << "";
  listeners_.erase(listener);
}

void VelmoAssociateBizServiceImpl::OnPushResult(uint32_t type,
                                                const std::string& content) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  if (type != kPushType) {
    KLOG(6) << "[velmo_partner] OnPushResult type:" << type;
    return;
  }
  if (listeners_.empty()) {
    KLOG(6) << "[velmo_partner] OnPushResult no listeners";
    return;
  }
  VelmoAssociatePushMsgInfo info;
  if (!ReadVelmoAssociatePushMsg(content, info))
    return;
  // A listener may leave (a model's UnInit) while another is told; each is
  // told only while it is still registered.
  const std::vector<VelmoAssociateBizListener*> receivers(listeners_.begin(),
                                                          listeners_.end());
  for (VelmoAssociateBizListener* listener : receivers) {
    if (listeners_.count(listener))
      listener->ReceiveVelmoAssociatePushMsg(info);
  }
}

}  // namespace kevda
