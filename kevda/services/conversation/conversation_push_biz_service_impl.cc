#include "kevda/services/conversation/conversation_push_biz_service_impl.h"

#include <vector>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {

void RegisterConversationPushServices() {
  RegisterService<ConversationPushBizService, ConversationPushBizServiceImpl>();
}

ConversationPushBizServiceImpl::ConversationPushBizServiceImpl() = default;

ConversationPushBizServiceImpl::~ConversationPushBizServiceImpl() = default;

void ConversationPushBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Subscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void ConversationPushBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  if (server_push::ServerPushService* push =
          server_push::QueryServerPushService())
    push->Unsubscribe(kPushType, static_cast<RawDataPushDelegate*>(this));
}

void ConversationPushBizServiceImpl::AddConversationPushBizListener(
    ConversationPushBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddConversationPushBizListener");
  KLOG(6) << "AddConversationPushBizListener";
  if (listener)
    listeners_.insert(listener);
}

void ConversationPushBizServiceImpl::RemoveConversationPushBizListener(
    ConversationPushBizListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveConversationPushBizListener");
  KLOG(6) << "RemoveConversationPushBizListener";
  listeners_.erase(listener);
}

void ConversationPushBizServiceImpl::OnPushResult(uint32_t type,
                                                  const std::string& content) {
  CHECK_ON_LOOPER(checker_, "OnPushResult");
  if (type != kPushType) {
    KLOG(6) << "conversation push type:" << type;
    return;
  }
  if (listeners_.empty()) {
    KLOG(6) << "conversation push no listeners";
    return;
  }
  base::json::JsonValue push;
  if (push.ParseFromJson(content, content.size(), 2, true) != 0) {
    KLOG(6) << "conversation push data parse error";
    return;
  }
  const base::json::JsonValue& url = push["url"];
  const base::json::JsonValue& params = push["req_param"];
  const base::json::JsonValue& key = params["template_key"];
  if (!url.IsString() || !params.IsObject() || !key.IsString()) {
    KLOG(6) << "conversation push data is error";
    return;
  }
  ConversationPushMsgInfo info;
  info.url = url.AsString();
  info.template_key = key.AsString();
  // A listener may leave while it is told; each is told only while it is
  // still registered.
  const std::vector<ConversationPushBizListener*> receivers(listeners_.begin(),
                                                            listeners_.end());
  for (ConversationPushBizListener* listener : receivers) {
    if (listeners_.count(listener))
      listener->ReceiveConversationPushMsg(info);
  }
}

}  // namespace kevda
