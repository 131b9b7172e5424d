/*
 * Holds the chat input box's state in plain members and answers the stub's calls on it. Each
 * OnInvokeCall method stores its argument, returns a stored value or passes data on as an event.
 * Focus, search state and hot-word display fire on every call; text, temporary session, attachment
 * and old skill fire only when the value differs; the remaining setters are silent and must be
 * read back through their getters. The account listener is added in OnInitialize and taken off by
 * StopListening, from OnUnInitialize or the destructor, whichever runs first. No lock guards the
 * members.
 */
#include "quenmark/models/chat/chat_input_biz_model_impl.h"

#include <memory>
#include <utility>

#include "quenmark/models/chat/chat_biz_model_log.h"

// Fixes the log tag in one place. The tests count lines by this tag and by message text, so a
// change to either must be made there too.
#define CHAT_INPUT_LOG(level) \
  CHAT_TYPE_MODEL_LOG("chat_input_biz_model_impl", level)

namespace tv::Chat {

ChatInputBizModelImpl::ChatInputBizModelImpl() = default;

ChatInputBizModelImpl::~ChatInputBizModelImpl() {
  // Does nothing when OnUnInitialize ran before, since listening_to_ is null by then.
  StopListening();
}

void ChatInputBizModelImpl::OnInitialize() {
  ChatInputBizModelStub::OnInitialize();
  // Without a service the model still works, but no sign-in raises the first-keyboard flag again.
  if (kevda::AccountListService* service =
          kevda::QueryAccountListBizService()) {
    // Set before the add, because the add may call back into this object before it returns.
    listening_to_ = service;
    // Calls OnLoginSucceeded at once when a user is signed in already.
    service->AddAccountListBizListener(this);
  }
  CHAT_INPUT_LOG(6) << "ChatInputBizModelImpl::OnInitialize()";
}

void ChatInputBizModelImpl::OnUnInitialize() {
  ChatInputBizModelStub::OnUnInitialize();
  StopListening();
  CHAT_INPUT_LOG(6) << "ChatInputBizModelImpl::OnUnInitialize()";
}

// Can be called repeatedly: the first call clears listening_to_ and later ones return at the null
// check.
void ChatInputBizModelImpl::StopListening() {
  if (!listening_to_)
    return;
  // Only the live service that this model was added to: after shut-down
  // the old pointer may name a freed service.
  kevda::AccountListService* service = kevda::QueryAccountListBizService();
  // The old pointer is only compared, never dereferenced; the removal goes through the pointer
  // just queried.
  if (service && service == listening_to_)
    service->RemoveAccountListBizListener(this);
  // Cleared even when no removal took place, so the stale pointer is not kept.
  listening_to_ = nullptr;
}

// Touches only the first-keyboard flag: text, focus, session flags and has_first_focus_occurred_
// outlive a sign-in. It overwrites a false stored through SetIsFirstAtuoShowKeyborad and fires no
// event, so readers have to ask again.
void ChatInputBizModelImpl::OnLoginSucceeded() {
  is_first_auto_show_key_board_ = true;
  CHAT_INPUT_LOG(6) << "ChatInputBizModelImpl::OnLoginSucceeded() "
                       "is_first_auto_show_key_board_ : true";
}

ChatInputBizModelStub::InputFocusChangedResult
ChatInputBizModelImpl::OnInvokeCallInputFocusChanged(
    InputFocusChangedArgs&& args) {
  // Stored before the event goes out, so a subscriber that calls the getter from its handler sees
  // the new state. The other storing methods keep the same order.
  input_focus_state_ = args.new_state;
  // There is no comparison with the old state: two calls with state 1 give two events.
  auto event = std::make_unique<InputFocusChangedEvent>();
  event->new_state = args.new_state;
  FireEvent(kEventInputFocusChangedEvent, std::move(event));
  return {};
}

// Records that the first focus has occurred. The interrupt argument is logged but decides nothing,
// and is_first_auto_show_key_board_ stays as it was.
ChatInputBizModelStub::SetFirstAutoShowKeyboardResult
ChatInputBizModelImpl::OnInvokeCallSetFirstAutoShowKeyboard(
    SetFirstAutoShowKeyboardArgs&& args) {
  CHAT_INPUT_LOG(6) << "args.interrupt = " << (args.interrupt ? 1 : 0);
  // One-way: no method of this class sets it back to false, so it holds for the model's lifetime.
  has_first_focus_occurred_ = true;
  return {};
}

ChatInputBizModelStub::GetInputFocusSateResult
ChatInputBizModelImpl::OnInvokeCallGetInputFocusSate(GetInputFocusSateArgs&&) {
  GetInputFocusSateResult result;
  result.new_state = input_focus_state_;
  return result;
}

// Stores and announces confirmed text that differs from the stored text. For example, composing
// "n" returns early and leaves the state alone, then confirmed "你" is stored and fired once.
// Clearing also counts as a change and fires an empty text.
ChatInputBizModelStub::InputTextChangedResult
ChatInputBizModelImpl::OnInvokeCallInputTextChanged(
    InputTextChangedArgs&& args) {
  // Text still being composed is not the user's input yet; the confirmed
  // text follows in a later call.
  if (args.is_not_confirmed_input || args.text == input_text_)
    return {};
  // Copied here because the same string is moved into the event below; moving first would leave
  // this member without the text.
  input_text_ = args.text;
  has_input_text_ = args.has_text;
  auto event = std::make_unique<InputTextChangedEvent>();
  event->has_text = args.has_text;
  event->text = std::move(args.text);
  // False whenever this line is reached, since unconfirmed input has returned above.
  event->is_not_confirmed_input = args.is_not_confirmed_input;
  FireEvent(kEventInputTextChangedEvent, std::move(event));
  return {};
}

// Returns the flag the caller sent with the last stored text; it is not worked out from
// input_text_.
ChatInputBizModelStub::HasInputTextResult
ChatInputBizModelImpl::OnInvokeCallHasInputText(HasInputTextArgs&&) {
  HasInputTextResult result;
  result.has_text = has_input_text_;
  return result;
}

// Gives the last confirmed text, so text still being composed does not show up here.
ChatInputBizModelStub::GetInputTextResult
ChatInputBizModelImpl::OnInvokeCallGetInputText(GetInputTextArgs&&) {
  GetInputTextResult result;
  result.text = input_text_;
  return result;
}

// Like focus, fires on every call, even when the state is unchanged.
ChatInputBizModelStub::InputSearchStateChangedResult
ChatInputBizModelImpl::OnInvokeCallInputSearchStateChanged(
    InputSearchStateChangedArgs&& args) {
  input_search_state_ = args.search_state;
  auto event = std::make_unique<InputSearchStateChangedEvent>();
  event->search_state = args.search_state;
  FireEvent(kEventInputSearchStateChangedEvent, std::move(event));
  return {};
}

ChatInputBizModelStub::GetInputSearchStateResult
ChatInputBizModelImpl::OnInvokeCallGetInputSearchState(
    GetInputSearchStateArgs&&) {
  GetInputSearchStateResult result;
  result.search_state = input_search_state_;
  return result;
}

ChatInputBizModelStub::HasFirstFocusOccurredResult
ChatInputBizModelImpl::OnInvokeCallHasFirstFocusOccurred(
    HasFirstFocusOccurredArgs&&) {
  HasFirstFocusOccurredResult result;
  result.occurred = has_first_focus_occurred_;
  return result;
}

// Silent: subscribers are not told of a new conversation id. The argument is moved from, which is
// fine because it is not used again.
ChatInputBizModelStub::SetConversationIdResult
ChatInputBizModelImpl::OnInvokeCallSetConversationId(
    SetConversationIdArgs&& args) {
  conversation_id_ = std::move(args.conversation_id);
  return {};
}

ChatInputBizModelStub::GetConversationIdResult
ChatInputBizModelImpl::OnInvokeCallGetConversationId(GetConversationIdArgs&&) {
  GetConversationIdResult result;
  result.conversation_id = conversation_id_;
  return result;
}

ChatInputBizModelStub::SetChatModelIdResult
ChatInputBizModelImpl::OnInvokeCallSetChatModelId(SetChatModelIdArgs&& args) {
  chat_model_id_ = std::move(args.chat_model_id);
  return {};
}

ChatInputBizModelStub::GetChatModelIdResult
ChatInputBizModelImpl::OnInvokeCallGetChatModelId(GetChatModelIdArgs&&) {
  GetChatModelIdResult result;
  result.chat_model_id = chat_model_id_;
  return result;
}

ChatInputBizModelStub::SetIsProjectSessionResult
ChatInputBizModelImpl::OnInvokeCallSetIsProjectSession(
    SetIsProjectSessionArgs&& args) {
  is_project_session_ = args.value;
  return {};
}

ChatInputBizModelStub::IsProjectSessionResult
ChatInputBizModelImpl::OnInvokeCallIsProjectSession(IsProjectSessionArgs&&) {
  IsProjectSessionResult result;
  result.value = is_project_session_;
  return result;
}

// Fires on a change only. The flag starts false, so a first call with false does nothing.
ChatInputBizModelStub::SetIsTemporarySessionResult
ChatInputBizModelImpl::OnInvokeCallSetIsTemporarySession(
    SetIsTemporarySessionArgs&& args) {
  if (args.value == is_temporary_session_)
    return {};
  is_temporary_session_ = args.value;
  auto event = std::make_unique<TemporarySessionChangedEvent>();
  event->value = args.value;
  FireEvent(kEventTemporarySessionChangedEvent, std::move(event));
  return {};
}

ChatInputBizModelStub::IsTemporarySessionResult
ChatInputBizModelImpl::OnInvokeCallIsTemporarySession(
    IsTemporarySessionArgs&&) {
  IsTemporarySessionResult result;
  result.value = is_temporary_session_;
  return result;
}

// Fires on a change only: true, true, false gives two events, 1 and then 0.
ChatInputBizModelStub::SetHasAttachmentResult
ChatInputBizModelImpl::OnInvokeCallSetHasAttachment(
    SetHasAttachmentArgs&& args) {
  if (args.value == has_attachment_)
    return {};
  has_attachment_ = args.value;
  auto event = std::make_unique<HasAttachmentChangedEvent>();
  event->value = args.value;
  FireEvent(kEventHasAttachmentChangedEvent, std::move(event));
  return {};
}

ChatInputBizModelStub::HasAttachmentResult
ChatInputBizModelImpl::OnInvokeCallHasAttachment(HasAttachmentArgs&&) {
  HasAttachmentResult result;
  result.value = has_attachment_;
  return result;
}

// Fires on every call, so a repeated false is announced each time.
ChatInputBizModelStub::HotRecommendDisplayChangedResult
ChatInputBizModelImpl::OnInvokeCallHotRecommendDisplayChanged(
    HotRecommendDisplayChangedArgs&& args) {
  hot_recommend_display_ = args.display;
  auto event = std::make_unique<HotRecommendDisplayChangedEvent>();
  event->display = args.display;
  FireEvent(kEventHotRecommendDisplayChangedEvent, std::move(event));
  return {};
}

ChatInputBizModelStub::GetHotRecommendDisplayResult
ChatInputBizModelImpl::OnInvokeCallGetHotRecommendDisplay(
    GetHotRecommendDisplayArgs&&) {
  GetHotRecommendDisplayResult result;
  result.display = hot_recommend_display_;
  return result;
}

// A pure relay: the click goes out as an event and nothing is stored, so a subscriber that joins
// later cannot learn of it.
ChatInputBizModelStub::RecommendClickedResult
ChatInputBizModelImpl::OnInvokeCallRecommendClicked(
    RecommendClickedArgs&& args) {
  auto event = std::make_unique<RecommendClickedEvent>();
  event->recommend_id = std::move(args.recommend_id);
  event->recommend_text = std::move(args.recommend_text);
  event->index = args.index;
  event->recommend_type = args.recommend_type;
  FireEvent(kEventRecommendClickedEvent, std::move(event));
  return {};
}

// Also a relay, with an event that carries no data; this model does not touch the keyboard itself.
ChatInputBizModelStub::CloseChatInputKeyboardResult
ChatInputBizModelImpl::OnInvokeCallCloseChatInputKeyboard(
    CloseChatInputKeyboardArgs&&) {
  FireEvent(kEventCloseChatInputKeyboardEvent,
            std::make_unique<CloseChatInputKeyboardEvent>());
  return {};
}

ChatInputBizModelStub::SetHasMessageResult
ChatInputBizModelImpl::OnInvokeCallSetHasMessage(SetHasMessageArgs&& args) {
  has_message_ = args.value;
  return {};
}

ChatInputBizModelStub::GetHasMessageResult
ChatInputBizModelImpl::OnInvokeCallGetHasMessage(GetHasMessageArgs&&) {
  GetHasMessageResult result;
  result.value = has_message_;
  return result;
}

// Fires on a change only, and the event carries the same value as the flag, not its opposite.
ChatInputBizModelStub::SetIsOldSkillResult
ChatInputBizModelImpl::OnInvokeCallSetIsOldSkill(SetIsOldSkillArgs&& args) {
  if (args.value == is_old_skill_)
    return {};
  is_old_skill_ = args.value;
  auto event = std::make_unique<OldSkillHideChangedEvent>();
  event->value = args.value;
  FireEvent(kEventOldSkillHideChangedEvent, std::move(event));
  return {};
}

ChatInputBizModelStub::GetIsOldSkillResult
ChatInputBizModelImpl::OnInvokeCallGetIsOldSkill(GetIsOldSkillArgs&&) {
  GetIsOldSkillResult result;
  result.value = is_old_skill_;
  return result;
}

// Separate from the first-keyboard flag below: this one starts false and a sign-in does not alter
// it.
ChatInputBizModelStub::SetIsAtuoShowKeyboradResult
ChatInputBizModelImpl::OnInvokeCallSetIsAtuoShowKeyborad(
    SetIsAtuoShowKeyboradArgs&& args) {
  is_auto_show_key_board_ = args.value;
  return {};
}

ChatInputBizModelStub::GetIsAtuoShowKeyboradResult
ChatInputBizModelImpl::OnInvokeCallGetIsAtuoShowKeyborad(
    GetIsAtuoShowKeyboradArgs&&) {
  GetIsAtuoShowKeyboradResult result;
  result.value = is_auto_show_key_board_;
  return result;
}

// A false stored here lasts only until the next sign-in, when OnLoginSucceeded sets the flag to
// true.
ChatInputBizModelStub::SetIsFirstAtuoShowKeyboradResult
ChatInputBizModelImpl::OnInvokeCallSetIsFirstAtuoShowKeyborad(
    SetIsFirstAtuoShowKeyboradArgs&& args) {
  is_first_auto_show_key_board_ = args.value;
  return {};
}

ChatInputBizModelStub::GetIsFirstAtuoShowKeyboradResult
ChatInputBizModelImpl::OnInvokeCallGetIsFirstAtuoShowKeyborad(
    GetIsFirstAtuoShowKeyboradArgs&&) {
  GetIsFirstAtuoShowKeyboradResult result;
  result.value = is_first_auto_show_key_board_;
  return result;
}

ChatInputBizModelStub::GetEnablePromptSugResult
ChatInputBizModelImpl::OnInvokeCallGetEnablePromptSug(
    GetEnablePromptSugArgs&&) {
  GetEnablePromptSugResult result;
  result.value = enable_prompt_sug_;
  return result;
}

// Silent, and the value starts false, so the getter answers false until a caller turns it on.
ChatInputBizModelStub::SetEnablePromptSugResult
ChatInputBizModelImpl::OnInvokeCallSetEnablePromptSug(
    SetEnablePromptSugArgs&& args) {
  enable_prompt_sug_ = args.value;
  return {};
}

}  // namespace tv::Chat
