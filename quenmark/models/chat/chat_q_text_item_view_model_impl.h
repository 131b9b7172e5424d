// One question of the chat list: its text, read once at Bind, and its
// multi-select check box.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/models/chat/chat_item_vm_helpers.h"

namespace tv::Chat {

class ChatQTextItemViewModelImpl : public ChatQTextItemViewModelStub {
 public:
  ChatQTextItemViewModelImpl();
  ~ChatQTextItemViewModelImpl() override;

 protected:
  void HandleBind(BindArgs&& args) override;
  void HandleUnBind(UnBindArgs&& args) override;
  void HandleSetChecked(SetCheckedArgs&& args) override;

 private:
  std::string conversation_id_;
  std::string msg_id_;
  int32_t item_index_ = -1;
  std::unique_ptr<SelectItemVmHelper> select_helper_;
};

}  // namespace tv::Chat
