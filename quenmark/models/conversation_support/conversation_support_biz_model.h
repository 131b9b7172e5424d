// "kConversationSupport": a page creates a new server conversation with an
// agent (async 2) and asks how many messages a conversation holds (async 1),
// through the conversation-support service. The service's answers reach the
// page whether or not the model is still there.
#pragma once

#include "quenmark/generated/biz_models/conversation_support_biz_model_base.h"

namespace tv {

class ConversationSupportBizModel
    : public biz_dispatch::ConversationSupportBase {
 public:
  // The model has no synchronous methods: a page's synchronous call of any
  // number is taken, and writes nothing.
  bool OnCall(int method, const Variant* args, Variant* result) override;

 protected:
  bool OnQueryConversationCount(Service* service,
                                QueryConversationCountArgs args,
                                AsyncReply reply,
                                Token token) override;
  bool OnCreateConversation(Service* service,
                            CreateConversationArgs args,
                            AsyncReply reply,
                            Token token) override;
};

}  // namespace tv
