// View-model type 46: tells the chat page, outside the picture editor,
// whether picture-edit mode is on and for which picture, by following the
// two mode events of kAiPicEditList. It takes no actions.
#pragma once

#include "quenmark/generated/ai_pic_edit/ai_pic_edit_type_models.h"
#include "quenmark/generated/chat/chat_view_models.h"

namespace tv::AiPicEdit {

class ChatAiPicEditOutsideViewModelImpl
    : public Chat::ChatAiPicEditOutsideViewModelStub {
 public:
  ChatAiPicEditOutsideViewModelImpl();
  ~ChatAiPicEditOutsideViewModelImpl() override;

  void OnEnterAIEditMode(
      const AiPicEditListBizModelStub::EnterAIEditModeEvent& event);
  void OnExitAIEditMode();

 protected:
  void OnCreate() override;
};

}  // namespace tv::AiPicEdit
