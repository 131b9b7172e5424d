// Whether the message a tips item is bound to is still the last one of its
// conversation (1) or later messages exist (2), kept current as messages
// are inserted and removed.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::Chat {

class ChatNewContextTipsViewModelImpl : public ChatNewContextTipsViewModelStub {
 public:
  ChatNewContextTipsViewModelImpl();
  ~ChatNewContextTipsViewModelImpl() override;

 protected:
  void HandleBind(BindArgs&& args) override;
  void HandleUnbind(UnbindArgs&& args) override;

 private:
  void InitTips();
  void UpdateType();
  bool IsLastMessage();
  void OnMessagesChanged(const std::string& conversation_id);

  std::string c_id_;
  std::string msg_id_;
  // Holds both event subscriptions; ends them when replaced or reset, and
  // goes before the states so that no event reaches a freed view model.
  std::unique_ptr<kevda::AsyncScope> scope_;
};

}  // namespace tv::Chat
