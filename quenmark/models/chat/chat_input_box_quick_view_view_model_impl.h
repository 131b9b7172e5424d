// View model 48: the quick bar above the chat input box. Mirrors the three
// item lists of kChatInputQuickBar into states, re-read at each change
// event, forwards pin and show-count actions, and tells the page of every
// pin change pushed from the server. The list logic is the type model's.
#pragma once

#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatInputBoxQuickViewViewModelImpl
    : public ChatInputBoxQuickViewViewModelStub {
 protected:
  void OnCreate() override;
  void HandleUserPinSkill(UserPinSkillArgs&& args) override;
  void HandleUserQuickBarShowCount(UserQuickBarShowCountArgs&& args) override;

 private:
  void RefreshPinnedItems();
  void RefreshSkillItems();
  void RefreshAllItems();
};

}  // namespace tv::Chat
