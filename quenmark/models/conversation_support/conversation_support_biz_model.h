// "kConversationSupport": a page creates a new server conversation with an
// agent (async 2) and asks how many messages a conversation holds (async 1),
// through the conversation-support service. The service's answers reach the
// page whether or not the model is still there.
#pragma once

#include <memory>

#include "kevda/framework/mvvm/model.h"

namespace tv {

class ConversationSupportBizModel : public kevda::BaseModel {
 public:
  using Variant = kevda::Variant;

  bool OnCall(int method, const Variant* args, Variant* result) override;

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  bool InvokeAsyncCallQueryConversationCount(const Variant* args,
                                             ResultCallback callback);
  bool InvokeAsyncCallCreateConversation(const Variant* args,
                                         ResultCallback callback);
};

}  // namespace tv
