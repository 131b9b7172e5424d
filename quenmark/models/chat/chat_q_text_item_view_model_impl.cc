/*
 * Fills one question row. Bind asks the chat model for the content's entities, publishes the text
 * of the first one and activates the select helper behind the check box. Each early return skips
 * both steps, so the text published before stays as it was.
 */
#include "quenmark/models/chat/chat_q_text_item_view_model_impl.h"

#include <optional>
#include <utility>

#include "quenmark/generated/chat/chat_type_models.h"
#include "quenmark/models/chat/chat_view_model_log.h"

#define Q_TEXT_LOG(level) CHAT_VM_LOG("chat_q_text_item_view_model_impl", level)

namespace tv::Chat {
namespace {

constexpr int64_t kEntityText = 0;
constexpr int64_t kLastContent = -1;

}  // namespace

ChatQTextItemViewModelImpl::ChatQTextItemViewModelImpl()
    : select_helper_(std::make_unique<SelectItemVmHelper>(checkbox_state_)) {}

ChatQTextItemViewModelImpl::~ChatQTextItemViewModelImpl() {
  // The helper was built on checkbox_state_, so it is released before that state goes.
  select_helper_.reset();
}

void ChatQTextItemViewModelImpl::HandleBind(BindArgs&& args) {
  conversation_id_ = std::move(args.conversation_id);
  msg_id_ = std::move(args.id);
  item_index_ = args.item_index;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    Q_TEXT_LOG(1) << "model is null";
    return;
  }
  ChatBizModelStub::GetContentEntitiesArgs query;
  query.conversation_id = conversation_id_;
  query.msg_id = msg_id_;
  query.content_idx = kLastContent;
  auto result = chat->GetContentEntities(std::move(query));
  if (!result || result->entities.empty()) {
    Q_TEXT_LOG(1) << "conversation_id:" << conversation_id_
                  << ",msg_id:" << msg_id_ << "entities is empty";
    return;
  }
  // A question that begins with a picture is a photo question, whose row
  // the page does not show; only the first entity is looked at.
  const MessageEntity& first = result->entities.front();
  if (first.type != kEntityText) {
    Q_TEXT_LOG(1) << "conversation_id:" << conversation_id_
                  << ",msg_id:" << msg_id_ << "entity type is not kText";
    return;
  }
  q_text_->SetValue(first.text_entity.text);
  // Comes last, so that this Bind activates selection only for a row whose text was published.
  select_helper_->Active(conversation_id_, msg_id_, 0, item_index_);
}

void ChatQTextItemViewModelImpl::HandleUnBind(UnBindArgs&&) {
  select_helper_->Deactive();
}

void ChatQTextItemViewModelImpl::HandleSetChecked(SetCheckedArgs&& args) {
  const bool checked = checkbox_state_->GetValue().checked;
  // The request names a target state while Toggle takes none. If the box is checked and true is
  // asked for, a toggle would not give the requested state, so equal values stop here.
  if (checked == args.checked) {
    Q_TEXT_LOG(1) << "current checked state is:" << (checked ? "1" : "0");
    return;
  }
  select_helper_->Toggle();
}

}  // namespace tv::Chat
