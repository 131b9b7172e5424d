// kChatInput: the shared state of the chat page's input box. The input
// box's view models write what they know into it (focus, text, search
// state, attachments, kind of conversation, keyboard flags), read it back
// and learn of the changes that matter to each other through its events.
// It listens to the account-list service only to raise the first-keyboard
// flag again at each sign-in.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/services/account/account_list_service.h"
#include "quenmark/generated/chat/chat_type_models.h"

namespace tv::Chat {

class ChatInputBizModelImpl : public ChatInputBizModelStub,
                              public kevda::AccountListBizListener {
 public:
  ChatInputBizModelImpl();
  // The provider releases its models without UnInit: the listener is
  // removed here too, so that a sign-in after shut-down reaches no freed
  // model.
  ~ChatInputBizModelImpl() override;

  // kevda::AccountListBizListener
  void OnLoginSucceeded() override;
  void OnLogout() override {}
  void OnAccountListInfoUpdate() override {}
  void OnKickedOutTeam(const base::variant::Variant) override {}
  void OnUserInfoChanged() override {}

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;

  InputFocusChangedResult OnInvokeCallInputFocusChanged(
      InputFocusChangedArgs&& args) override;
  SetFirstAutoShowKeyboardResult OnInvokeCallSetFirstAutoShowKeyboard(
      SetFirstAutoShowKeyboardArgs&& args) override;
  GetInputFocusSateResult OnInvokeCallGetInputFocusSate(
      GetInputFocusSateArgs&& args) override;
  InputTextChangedResult OnInvokeCallInputTextChanged(
      InputTextChangedArgs&& args) override;
  HasInputTextResult OnInvokeCallHasInputText(HasInputTextArgs&& args) override;
  GetInputTextResult OnInvokeCallGetInputText(GetInputTextArgs&& args) override;
  InputSearchStateChangedResult OnInvokeCallInputSearchStateChanged(
      InputSearchStateChangedArgs&& args) override;
  GetInputSearchStateResult OnInvokeCallGetInputSearchState(
      GetInputSearchStateArgs&& args) override;
  HasFirstFocusOccurredResult OnInvokeCallHasFirstFocusOccurred(
      HasFirstFocusOccurredArgs&& args) override;
  SetConversationIdResult OnInvokeCallSetConversationId(
      SetConversationIdArgs&& args) override;
  GetConversationIdResult OnInvokeCallGetConversationId(
      GetConversationIdArgs&& args) override;
  SetChatModelIdResult OnInvokeCallSetChatModelId(
      SetChatModelIdArgs&& args) override;
  GetChatModelIdResult OnInvokeCallGetChatModelId(
      GetChatModelIdArgs&& args) override;
  SetIsProjectSessionResult OnInvokeCallSetIsProjectSession(
      SetIsProjectSessionArgs&& args) override;
  IsProjectSessionResult OnInvokeCallIsProjectSession(
      IsProjectSessionArgs&& args) override;
  SetIsTemporarySessionResult OnInvokeCallSetIsTemporarySession(
      SetIsTemporarySessionArgs&& args) override;
  IsTemporarySessionResult OnInvokeCallIsTemporarySession(
      IsTemporarySessionArgs&& args) override;
  SetHasAttachmentResult OnInvokeCallSetHasAttachment(
      SetHasAttachmentArgs&& args) override;
  HasAttachmentResult OnInvokeCallHasAttachment(
      HasAttachmentArgs&& args) override;
  HotRecommendDisplayChangedResult OnInvokeCallHotRecommendDisplayChanged(
      HotRecommendDisplayChangedArgs&& args) override;
  GetHotRecommendDisplayResult OnInvokeCallGetHotRecommendDisplay(
      GetHotRecommendDisplayArgs&& args) override;
  RecommendClickedResult OnInvokeCallRecommendClicked(
      RecommendClickedArgs&& args) override;
  CloseChatInputKeyboardResult OnInvokeCallCloseChatInputKeyboard(
      CloseChatInputKeyboardArgs&& args) override;
  SetHasMessageResult OnInvokeCallSetHasMessage(
      SetHasMessageArgs&& args) override;
  GetHasMessageResult OnInvokeCallGetHasMessage(
      GetHasMessageArgs&& args) override;
  SetIsOldSkillResult OnInvokeCallSetIsOldSkill(
      SetIsOldSkillArgs&& args) override;
  GetIsOldSkillResult OnInvokeCallGetIsOldSkill(
      GetIsOldSkillArgs&& args) override;
  SetIsAtuoShowKeyboradResult OnInvokeCallSetIsAtuoShowKeyborad(
      SetIsAtuoShowKeyboradArgs&& args) override;
  GetIsAtuoShowKeyboradResult OnInvokeCallGetIsAtuoShowKeyborad(
      GetIsAtuoShowKeyboradArgs&& args) override;
  SetIsFirstAtuoShowKeyboradResult OnInvokeCallSetIsFirstAtuoShowKeyborad(
      SetIsFirstAtuoShowKeyboradArgs&& args) override;
  GetIsFirstAtuoShowKeyboradResult OnInvokeCallGetIsFirstAtuoShowKeyborad(
      GetIsFirstAtuoShowKeyboradArgs&& args) override;
  GetEnablePromptSugResult OnInvokeCallGetEnablePromptSug(
      GetEnablePromptSugArgs&& args) override;
  SetEnablePromptSugResult OnInvokeCallSetEnablePromptSug(
      SetEnablePromptSugArgs&& args) override;

 private:
  void StopListening();

  uint32_t input_focus_state_ = 0;
  bool has_input_text_ = false;
  std::string input_text_;
  uint32_t input_search_state_ = 0;
  bool has_first_focus_occurred_ = false;
  std::string conversation_id_;
  std::string chat_model_id_;
  bool is_project_session_ = false;
  bool is_temporary_session_ = false;
  bool has_attachment_ = false;
  bool hot_recommend_display_ = false;
  bool has_message_ = false;
  bool is_old_skill_ = false;
  bool is_auto_show_key_board_ = false;
  bool is_first_auto_show_key_board_ = true;
  bool enable_prompt_sug_ = false;
  // The account-list service this model was added to; cleared when it is
  // removed, so the destructor removes it only from a service that still
  // holds it.
  kevda::AccountListService* listening_to_ = nullptr;
};

}  // namespace tv::Chat
