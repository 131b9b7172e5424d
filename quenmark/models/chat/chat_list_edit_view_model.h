// The multi-select edit bar of one conversation page: whether the
// conversation is in select mode, for what, and which messages are
// selected; ExitEdit leaves the mode.
#pragma once

#include <memory>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatListEditViewModelImpl : public ChatListEditViewModelStub {
 public:
  ChatListEditViewModelImpl();
  ~ChatListEditViewModelImpl() override;

 protected:
  void HandleActive(ActiveArgs&& args) override;
  void HandleDeactive(DeactiveArgs&& args) override;
  void HandleExitEdit(ExitEditArgs&& args) override;

 private:
  void OnSelectModeChangedEvent(
      const ChatSelectedBizModelStub::SelectModeChangedEvent& event);
  void OnSelectedMessagesChangedEvent(
      const ChatSelectedBizModelStub::SelectedMessagesChangedEvent& event);

  std::unique_ptr<kevda::AsyncScope> scope_;
};

}  // namespace tv::Chat
