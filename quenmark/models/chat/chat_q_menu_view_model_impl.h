// The context menu of one question: copy, and share unless the
// conversation streams or is temporary.
#pragma once

#include <memory>

#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/models/chat/chat_item_menu_support.h"
#include "quenmark/models/chat/chat_item_vm_helpers.h"

namespace tv::Chat {

class ChatQMenuViewModelImpl : public ChatQMenuViewModelStub {
 public:
  ChatQMenuViewModelImpl();
  ~ChatQMenuViewModelImpl() override;

 protected:
  void OnCreate() override;
  void HandleBind(BindArgs&& args) override;
  void HandleUnbind(UnbindArgs&& args) override;
  void HandleButtonClick(ButtonClickArgs&& args) override;

 private:
  void InitButtons();
  void CopyContentText();

  menu::Bound bound_;
  std::unique_ptr<ShareVmHelper> share_helper_;
};

}  // namespace tv::Chat
