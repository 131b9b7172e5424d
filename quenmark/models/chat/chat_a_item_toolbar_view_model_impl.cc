/*
 * Serves the button row of one content item, whose address (conversation, message, content index,
 * item index) is kept in `bound_`. Creation builds the like, dislike and share helpers and
 * publishes the button list. Activation stores the address and hands it to the helpers, and clicks
 * then act on it. Deactivation reaches the helpers only, so `bound_` keeps the last address until
 * the next activation.
 */
#include "quenmark/models/chat/chat_a_item_toolbar_view_model_impl.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quenmark/models/chat/chat_view_model_log.h"

#define TOOLBAR_LOG(level) \
  CHAT_VM_LOG("chat_a_item_toolbar_view_model_impl", level)

namespace tv::Chat {

ChatAItemToolbarViewModelImpl::ChatAItemToolbarViewModelImpl() = default;

ChatAItemToolbarViewModelImpl::~ChatAItemToolbarViewModelImpl() {
  like_helper_.reset();
  dislike_helper_.reset();
  share_helper_.reset();
}

void ChatAItemToolbarViewModelImpl::OnCreate() {
  ChatAItemToolbarViewModelStub::OnCreate();
  CreateVmHelpers();
  InitButtons();
}

void ChatAItemToolbarViewModelImpl::CreateVmHelpers() {
  like_helper_ = std::make_unique<LikeVmHelper>(like_data_);
  dislike_helper_ = std::make_unique<DislikeVmHelper>(dislike_data_);
  share_helper_ = ShareVmHelper::Create();
}

void ChatAItemToolbarViewModelImpl::InitButtons() {
  const bool temporary = menu::IsTemporaryMode();
  AToolbarButtons value;
  // Relies on the ids from copy to more being consecutive. The last one is skipped in every mode,
  // share in temporary mode only. The mode is read once, so a later change leaves the published
  // list as it is.
  for (uint32_t id = menu::kButtonCopy; id <= menu::kButtonMore; ++id) {
    if (id == menu::kButtonMore || (id == menu::kButtonShare && temporary))
      continue;
    value.buttons.push_back(menu::ButtonOf(id, true));
  }
  buttons_->SetValue(std::move(value));
}

void ChatAItemToolbarViewModelImpl::HandleActive(ActiveArgs&& args) {
  bound_.conversation_id = std::move(args.conversation_id);
  bound_.msg_id = std::move(args.msg_id);
  bound_.content_index = args.content_index;
  bound_.item_index = args.item_index;
  // `like_helper_` stands for the whole set, since CreateVmHelpers makes all three together. An
  // activation that comes before OnCreate thus builds them here.
  if (!like_helper_)
    CreateVmHelpers();
  // Reads `bound_`, as the strings in `args` have been moved from.
  like_helper_->Active(bound_.conversation_id, bound_.msg_id,
                       bound_.content_index, bound_.item_index);
  dislike_helper_->Active(bound_.conversation_id, bound_.msg_id,
                          bound_.content_index, bound_.item_index);
  share_helper_->Active(bound_.conversation_id, bound_.msg_id,
                        bound_.content_index, bound_.item_index);
}

void ChatAItemToolbarViewModelImpl::HandleDeactive(DeactiveArgs&&) {
  if (!like_helper_)
    return;
  like_helper_->Deactive();
  dislike_helper_->Deactive();
  share_helper_->Deactive();
}

void ChatAItemToolbarViewModelImpl::HandleButtonClick(ButtonClickArgs&& args) {
  // Reported first, so that a like report sees the mark before the click.
  ReportButtonClick(args.id);
  // Without helpers even a copy click ends here, though it has been reported.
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
    default:
      break;
  }
}

void ChatAItemToolbarViewModelImpl::HandleLikePanelClose(LikePanelCloseArgs&&) {
}

void ChatAItemToolbarViewModelImpl::HandleDislikePanelClose(
    DislikePanelCloseArgs&&) {}

void ChatAItemToolbarViewModelImpl::CopyContentText() {
  std::optional<std::string> text = menu::ContentText(bound_);
  // No text leaves `copy_text_` at its earlier value; an empty text is still published.
  if (!text) {
    TOOLBAR_LOG(1) << static_cast<const void*>(this)
                   << " NOTREACHED() hit.model is null";
    return;
  }
  copy_text_->SetValue(std::move(*text));
}

void ChatAItemToolbarViewModelImpl::ReportButtonClick(uint32_t id) {
  // A missing helper counts as not selected.
  menu::ReportAnswerButtonClick(
      bound_, id, "1", like_helper_ && like_helper_->IsSelected(),
      dislike_helper_ && dislike_helper_->IsSelected());
}

}  // namespace tv::Chat
