#include "quenmark/models/conversation_support/conversation_push_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"

namespace tv {

ConversationPushBizModel::~ConversationPushBizModel() {
  if (listened_ && listened_ == kevda::ConversationPushBizServiceInstance())
    listened_->RemoveConversationPushBizListener(this);
}

void ConversationPushBizModel::Init() {
  KLOG(6) << "";
  listened_ = kevda::ConversationPushBizServiceInstance();
  if (listened_)
    listened_->AddConversationPushBizListener(this);
}

void ConversationPushBizModel::UnInit() {
  KLOG(6) << "";
  if (listened_ && listened_ == kevda::ConversationPushBizServiceInstance())
    listened_->RemoveConversationPushBizListener(this);
  listened_ = nullptr;
}

void ConversationPushBizModel::ReceiveConversationPushMsg(
    const kevda::ConversationPushMsgInfo& info) {
  KLOG(6) << "receive conversation push msg url: " << info.url
          << ", template_key: " << info.template_key;
  Variant req_param(base::variant::kVariantTypeMap);
  req_param.Set("template_key", info.template_key);
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("url", info.url);
  payload.Set("req_param", std::move(req_param));
  FireConversationPushReceived(payload);
}

}  // namespace tv
