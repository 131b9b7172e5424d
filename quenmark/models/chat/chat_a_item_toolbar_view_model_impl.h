// The tool bar under one finished answer: copy, like, dislike and share,
// each click reported before it is carried out.
#pragma once

#include <memory>

#include "quenmark/generated/chat/chat_view_models.h"
#include "quenmark/models/chat/chat_item_menu_support.h"
#include "quenmark/models/chat/chat_item_vm_helpers.h"

namespace tv::Chat {

class ChatAItemToolbarViewModelImpl : public ChatAItemToolbarViewModelStub {
 public:
  ChatAItemToolbarViewModelImpl();
  ~ChatAItemToolbarViewModelImpl() override;

 protected:
  void OnCreate() override;
  void HandleActive(ActiveArgs&& args) override;
  void HandleDeactive(DeactiveArgs&& args) override;
  void HandleButtonClick(ButtonClickArgs&& args) override;
  void HandleLikePanelClose(LikePanelCloseArgs&& args) override;
  void HandleDislikePanelClose(DislikePanelCloseArgs&& args) override;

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
