// kChatSuitable: carries a like or dislike mark of an answer to the server
// through kChat and tells every item the outcome: a state-change event on
// success, then a response event in every case. It keeps no mark itself.
#pragma once

#include <memory>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"

namespace tv::Chat {

class ChatSuitableBizModelImpl : public ChatSuitableBizModelStub {
 public:
  ChatSuitableBizModelImpl();
  // The provider releases its models without UnInit: the scope goes here
  // too, so no answer of kChat reaches a freed model.
  ~ChatSuitableBizModelImpl() override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;
  ModifySuitableStateResult OnInvokeCallModifySuitableState(
      ModifySuitableStateArgs&& args) override;

 private:
  void NotifyStateChanged(const SuitableMessage& message, int64_t state);
  void NotifyStateReponseEvent(const SuitableMessage& message,
                               int64_t state,
                               const SuitableResponse& response);

  std::unique_ptr<kevda::AsyncScope> async_scope_;
};

}  // namespace tv::Chat
