/*
 * Builds the menu of one question and carries out its copy and share actions. Bind fills bound_,
 * derives the buttons from it and activates the share helper for the same item; later clicks work
 * on bound_. The buttons are computed at Bind only, so a stream that starts or ends afterwards
 * does not change them.
 */
#include "quenmark/models/chat/chat_q_menu_view_model_impl.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define Q_MENU_LOG(level) CHAT_VM_LOG("chat_q_menu_view_model_impl", level)

namespace tv::Chat {
namespace {

// The question menu reports under one fixed page, whatever the report data
// holds.
constexpr char kReportPage[] = "PhotoAnswerPage";

}  // namespace

ChatQMenuViewModelImpl::ChatQMenuViewModelImpl() = default;

ChatQMenuViewModelImpl::~ChatQMenuViewModelImpl() {
  share_helper_.reset();
}

void ChatQMenuViewModelImpl::OnCreate() {
  ChatQMenuViewModelStub::OnCreate();
  share_helper_ = ShareVmHelper::Create();
}

void ChatQMenuViewModelImpl::InitButtons() {
  QMenuButtons value;
  value.buttons.push_back(menu::ButtonOf(menu::kButtonCopy, true));
  // The model check comes first, so the later questions are not asked without one. A failed
  // condition leaves the share button out altogether, while ShareEnable only sets the flag of a
  // button that is present.
  if (menu::HasChatModel() &&
      !menu::IsConversationStreaming(bound_.conversation_id) &&
      !menu::IsTemporaryMode()) {
    value.buttons.push_back(
        menu::ButtonOf(menu::kButtonShare, menu::ShareEnable(bound_)));
  }
  buttons_->SetValue(std::move(value));
}

void ChatQMenuViewModelImpl::HandleBind(BindArgs&& args) {
  bound_.conversation_id = std::move(args.conversation_id);
  bound_.msg_id = std::move(args.msg_id);
  bound_.content_index = args.content_index;
  bound_.item_index = args.item_index;
  // Reads bound_, so all four fields have to be filled before this call.
  InitButtons();
  if (!share_helper_)
    share_helper_ = ShareVmHelper::Create();
  share_helper_->Active(bound_.conversation_id, bound_.msg_id,
                        bound_.content_index, bound_.item_index);
}

void ChatQMenuViewModelImpl::HandleUnbind(UnbindArgs&&) {
  bound_ = menu::Bound();
  if (share_helper_)
    share_helper_->Deactive();
}

void ChatQMenuViewModelImpl::HandleButtonClick(ButtonClickArgs&& args) {
  const std::map<std::string, std::string> properties = {{"MV58", "2"}};
  switch (args.id) {
    case menu::kButtonCopy:
      // Reported before the copy is tried, so a click counts even when there is no text to copy.
      menu::ReportClick(bound_, "copy", properties, kReportPage);
      CopyContentText();
      break;
    case menu::kButtonShare:
      menu::ReportClick(bound_, "share", properties, kReportPage);
      if (share_helper_)
        share_helper_->Share(toast_);
      break;
    default:
      break;
  }
}

void ChatQMenuViewModelImpl::CopyContentText() {
  std::optional<std::string> text = menu::ContentText(bound_);
  // Without text copy_text_ keeps its previous value and nothing new is published.
  if (!text) {
    Q_MENU_LOG(1) << static_cast<const void*>(this)
                  << " NOTREACHED() hit.model is null";
    return;
  }
  copy_text_->SetValue(std::move(*text));
}

}  // namespace tv::Chat
