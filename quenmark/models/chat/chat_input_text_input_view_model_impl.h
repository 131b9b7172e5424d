// View model 43: carries the input box's focus and every change of its text
// into kChatInput, whose events drive the recommendation strip. No states.
#pragma once

#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatInputTextInputViewModelImpl : public ChatInputTextInputViewModelStub {
 protected:
  void HandleInputFocusChanged(InputFocusChangedArgs&& args) override;
  void HandleInputTextChanged(InputTextChangedArgs&& args) override;
};

}  // namespace tv::Chat
