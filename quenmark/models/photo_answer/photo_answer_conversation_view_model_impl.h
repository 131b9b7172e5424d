// The conversation pane of the photo question-answering page. While active
// it is bound to one conversation: it shows the feedback window or the error
// toast of a like or dislike of that conversation's messages, the selection
// model's sensitive-share notice, touches in the answer's detail view and
// whether the page records voice. BindInput makes its conversation
// kPhotoAnswer's current one, which the input bar follows.
#pragma once

#include <memory>
#include <string>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"
#include "quenmark/generated/photo_answer/photo_answer_view_models.h"

namespace tv::PhotoAnswer {

class PhotoAnswerConversationViewModelImpl
    : public PhotoAnswerConversationViewModelStub {
 public:
  PhotoAnswerConversationViewModelImpl();
  ~PhotoAnswerConversationViewModelImpl() override;

 protected:
  void HandleActive(ActiveArgs&& args) override;
  void HandleDeactive(DeactiveArgs&& args) override;
  void HandleBindInput(BindInputArgs&& args) override;
  void HandleErrToastClose(ErrToastCloseArgs&& args) override;
  void HandleLikeFeedbackWndClose(LikeFeedbackWndCloseArgs&& args) override;
  void HandleDislikeFeedbackWndClose(
      DislikeFeedbackWndCloseArgs&& args) override;

 private:
  void ShowErrToast(const std::string& msg_id, ErrToast toast);
  void ShowLikeFeedbackWnd(const Chat::SuitableMessage& message);
  void ShowDislikeFeedbackWnd(const Chat::SuitableMessage& message);
  void CloseErrToast();
  void CloseLikeFeedbackWnd();
  void CloseDislikeFeedbackWnd();

  void OnModifyStateReponseEvent(
      const Chat::ChatSuitableBizModelStub::ModifyStateReponseEvent& event);
  void OnToggleedSensitiveShareEvent(
      const Chat::ChatSelectedBizModelStub::ToggleedSensitiveShareEvent& event);
  void OnDetailViewTouchEvent(
      const PhotoAnswerBizModelStub::DetailViewTouchEvent& event);
  void OnVoiceStateChangedEvent(
      const PhotoAnswerBizModelStub::VoiceStateChangedEvent& event);

  // Holds the event subscriptions from Active to Deactive; apart from the
  // framework's own scope, which disposal ends.
  std::unique_ptr<kevda::AsyncScope> async_scope_;
  // Kept after Deactive: the destructor clears its content selection.
  std::string conversation_id_;
  bool is_active_ = false;
};

}  // namespace tv::PhotoAnswer
