// One answer of the chat list: the shown content's entities, the answer's
// progress and whether its tool bar shows, following kChat after Bind.
#pragma once

#include <memory>

#include "quenmark/src/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatAItemViewModelImpl : public ChatAItemViewModelStub {
 public:
  ChatAItemViewModelImpl();
  ~ChatAItemViewModelImpl() override;

 protected:
  void HandleBind(BindArgs&& args) override;
  void HandleUnBind(UnBindArgs&& args) override;
  void HandleSetChecked(SetCheckedArgs&& args) override;
};

}  // namespace tv::Chat
