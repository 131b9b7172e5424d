/*
 * Fills the menu of an answer and carries out its clicks. Bind stores which answer is meant,
 * builds the two button lists from that and then activates the like, dislike and share helpers. A
 * click is reported first and then goes to a helper or to the copy property. Unbind deactivates
 * the helpers but keeps them for the next Bind. The three are created and dropped together, so a
 * test of like_helper_ answers for all.
 */
#include "quenmark/models/chat/chat_a_menu_view_model_impl.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define A_MENU_LOG(level) CHAT_VM_LOG("chat_a_menu_view_model_impl", level)

namespace tv::Chat {

ChatAMenuViewModelImpl::ChatAMenuViewModelImpl() = default;

// Drops the helpers while like_data_ and dislike_data_, which two of them were given, still exist
// in the base class.
ChatAMenuViewModelImpl::~ChatAMenuViewModelImpl() {
  like_helper_.reset();
  dislike_helper_.reset();
  share_helper_.reset();
}

void ChatAMenuViewModelImpl::OnCreate() {
  ChatAMenuViewModelStub::OnCreate();
  CreateVmHelpers();
}

void ChatAMenuViewModelImpl::CreateVmHelpers() {
  like_helper_ = std::make_unique<LikeVmHelper>(like_data_);
  dislike_helper_ = std::make_unique<DislikeVmHelper>(dislike_data_);
  share_helper_ = ShareVmHelper::Create();
}

// Runs at Bind only, so the lists show the state of that moment. It reads bound_, which must be
// filled before. Share is left out in temporary mode; otherwise it is listed, and ShareEnable
// decides its second argument.
void ChatAMenuViewModelImpl::InitButtons() {
  AMenuButtons value;
  value.buttons.push_back(menu::ButtonOf(menu::kButtonCopy, true));
  // Without kChat nothing tells whether the answer streams or may be
  // shared: copy is all that is safe to offer.
  if (menu::HasChatModel() &&
      !menu::IsConversationStreaming(bound_.conversation_id)) {
    value.top_buttons.push_back(menu::ButtonOf(menu::kButtonLike, true));
    value.top_buttons.push_back(menu::ButtonOf(menu::kButtonDislike, true));
    value.buttons.push_back(menu::ButtonOf(menu::kButtonMore, true));
    if (!menu::IsTemporaryMode()) {
      value.buttons.push_back(
          menu::ButtonOf(menu::kButtonShare, menu::ShareEnable(bound_)));
    }
  }
  buttons_->SetValue(std::move(value));
}

void ChatAMenuViewModelImpl::HandleBind(BindArgs&& args) {
  bound_.conversation_id = std::move(args.conversation_id);
  bound_.msg_id = std::move(args.msg_id);
  bound_.content_index = args.content_index;
  bound_.item_index = args.item_index;
  InitButtons();
  // Covers a Bind that finds no helpers because OnCreate has not run.
  if (!like_helper_)
    CreateVmHelpers();
  like_helper_->Active(bound_.conversation_id, bound_.msg_id,
                       bound_.content_index, bound_.item_index);
  dislike_helper_->Active(bound_.conversation_id, bound_.msg_id,
                          bound_.content_index, bound_.item_index);
  share_helper_->Active(bound_.conversation_id, bound_.msg_id,
                        bound_.content_index, bound_.item_index);
}

void ChatAMenuViewModelImpl::HandleUnbind(UnbindArgs&&) {
  bound_ = menu::Bound();
  if (!like_helper_)
    return;
  like_helper_->Deactive();
  dislike_helper_->Deactive();
  share_helper_->Deactive();
}

void ChatAMenuViewModelImpl::HandleButtonClick(ButtonClickArgs&& args) {
  // Reported before the action, so that the report carries the like and dislike selection as it
  // was when the user clicked.
  ReportButtonClick(args.id);
  if (!like_helper_)
    return;
  switch (args.id) {
    case menu::kButtonCopy:
      CopyContentText();
      break;
    case menu::kButtonLike:
      like_helper_->Toggle();
      break;
    case menu::kButtonDislike:
      dislike_helper_->Toggle();
      break;
    case menu::kButtonShare:
      share_helper_->Share(toast_);
      break;
    // The more entry ends here: beyond its report a click on it does nothing in this class.
    default:
      break;
  }
}

void ChatAMenuViewModelImpl::CopyContentText() {
  // No value means that the model is missing, and copy_text_ then keeps what it had. An empty text
  // is still a value and is published.
  std::optional<std::string> text = menu::ContentText(bound_);
  if (!text) {
    A_MENU_LOG(1) << static_cast<const void*>(this)
                  << " NOTREACHED() hit.model is null";
    return;
  }
  copy_text_->SetValue(std::move(*text));
}

void ChatAMenuViewModelImpl::ReportButtonClick(uint32_t id) {
  // The menu's "more" entry reports itself as a copy from a third place.
  if (id == menu::kButtonMore) {
    menu::ReportClick(bound_, "copy", {{"MV58", "3"}});
    return;
  }
  // The helpers are tested here because the report runs ahead of the null check in
  // HandleButtonClick; without them both selections count as off.
  menu::ReportAnswerButtonClick(
      bound_, id, "2", like_helper_ && like_helper_->IsSelected(),
      dislike_helper_ && dislike_helper_->IsSelected());
}

}  // namespace tv::Chat
