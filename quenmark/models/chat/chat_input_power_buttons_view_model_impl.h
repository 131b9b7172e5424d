// View model 44: carries the search mode chosen with the input box's power
// buttons into kChatInput (0: net search off). No states.
#pragma once

#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatInputPowerButtonsViewModelImpl
    : public ChatInputPowerButtonsViewModelStub {
 protected:
  void HandleSearchTypeChanged(SearchTypeChangedArgs&& args) override;
};

}  // namespace tv::Chat
