// kChatSelected: the multi-select state of the chat page, one selection per
// conversation in select mode, taken and dropped in question/answer pairs.
// A share selection refuses a message, or a pair, whose sharing kChat
// reports disabled, and says so by event 2.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/chat/chat_selected_conversation_handler.h"

namespace tv::Chat {

class ChatSelectedBizModelImpl : public ChatSelectedBizModelStub {
 public:
  ChatSelectedBizModelImpl();
  ~ChatSelectedBizModelImpl() override;

 protected:
  EnterSelectModeResult OnInvokeCallEnterSelectMode(
      EnterSelectModeArgs&& args) override;
  ExitSelectModeResult OnInvokeCallExitSelectMode(
      ExitSelectModeArgs&& args) override;
  ToggleSelectedResult OnInvokeCallToggleSelected(
      ToggleSelectedArgs&& args) override;
  IsSelectedResult OnInvokeCallIsSelected(IsSelectedArgs&& args) override;
  GetSelectModeResult OnInvokeCallGetSelectMode(
      GetSelectModeArgs&& args) override;
  GetSelectedMessagesResult OnInvokeCallGetSelectedMessages(
      GetSelectedMessagesArgs&& args) override;
  GetSelectedMessagesCountResult OnInvokeCallGetSelectedMessagesCount(
      GetSelectedMessagesCountArgs&& args) override;

 private:
  // True when a share selection may not take `message` or its pair; the
  // refused one is reported by event 2.
  bool IsShareDisable(int64_t select_type, const SelectedMessageId& message);
  void NotifyToggleedSensitiveShare(const SelectedMessageId& message);
  void NotifySelectedMessagesChanged(const std::string& conversation_id);
  ChatSelectedConversationHandler* HandlerOf(const std::string& id);

  std::map<std::string, ChatSelectedConversationHandler> conversation_handlers_;
};

}  // namespace tv::Chat
