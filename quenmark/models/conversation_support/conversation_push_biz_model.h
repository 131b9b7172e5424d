// "kConversationPush": re-fires every conversation push of the
// conversation-push service (type 9 from the long connection) as event 1,
// {"url", "req_param": {"template_key"}}. It has no methods of its own.
#pragma once

#include "kevda/services/conversation/conversation_push_biz_service.h"
#include "quenmark/generated/biz_models/conversation_push_biz_model_base.h"

namespace tv {

class ConversationPushBizModel : public biz_dispatch::ConversationPushBase,
                                 public kevda::ConversationPushBizListener {
 public:
  ~ConversationPushBizModel() override;

  void Init() override;
  void UnInit() override;

  // kevda::ConversationPushBizListener
  void ReceiveConversationPushMsg(
      const kevda::ConversationPushMsgInfo& info) override;

 private:
  // The service this model listens to; the provider may release the model
  // without UnInit, so the destructor removes it.
  kevda::ConversationPushBizService* listened_ = nullptr;
};

}  // namespace tv
