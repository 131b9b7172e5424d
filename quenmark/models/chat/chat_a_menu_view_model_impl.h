// The context menu of one answer: like and dislike on top (not while the
// conversation streams), copy, the more entry and share below.
#pragma once

#include <memory>

#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/models/chat/chat_item_menu_support.h"
#include "quenmark/models/chat/chat_item_vm_helpers.h"

namespace tv::Chat {

class ChatAMenuViewModelImpl : public ChatAMenuViewModelStub {
 public:
  ChatAMenuViewModelImpl();
  ~ChatAMenuViewModelImpl() override;

 protected:
  void OnCreate() override;
  void HandleBind(BindArgs&& args) override;
  void HandleUnbind(UnbindArgs&& args) override;
  void HandleButtonClick(ButtonClickArgs&& args) override;

 private:
  void CreateVmHelpers();
  void InitButtons();
  void CopyContentText();
  void ReportButtonClick(uint32_t id);

  menu::Bound bound_;
  std::unique_ptr<LikeVmHelper> like_helper_;
  std::unique_ptr<DislikeVmHelper> dislike_helper_;
  std::unique_ptr<ShareVmHelper> share_helper_;
};

}  // namespace tv::Chat
