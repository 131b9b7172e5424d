/*
 * Publishes whether the bound message is still the last of its conversation. Bind stores the ids,
 * opens a new subscription scope and computes the type once; each later insert or remove event of
 * that conversation then asks the chat model again. Unbind clears the ids and ends the
 * subscriptions but leaves the last published type in place.
 */
#include "quenmark/models/chat/chat_new_context_tips_view_model_impl.h"

#include <optional>
#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define NEW_CONTEXT_TIPS_LOG(level) \
  CHAT_VM_LOG("chat_new_context_tips_view_model_impl", level)

namespace tv::Chat {

ChatNewContextTipsViewModelImpl::ChatNewContextTipsViewModelImpl() = default;

ChatNewContextTipsViewModelImpl::~ChatNewContextTipsViewModelImpl() {
  scope_.reset();
}

void ChatNewContextTipsViewModelImpl::HandleBind(BindArgs&& args) {
  c_id_ = std::move(args.c_id);
  msg_id_ = std::move(args.msg_id);
  // Bind may come again without an Unbind. Dropping the old scope ends its subscriptions, which
  // would otherwise run the handler twice for one event.
  scope_.reset();
  scope_ = std::make_unique<kevda::AsyncScope>();
  InitTips();
}

void ChatNewContextTipsViewModelImpl::HandleUnbind(UnbindArgs&&) {
  c_id_.clear();
  msg_id_.clear();
  scope_.reset();
}

void ChatNewContextTipsViewModelImpl::InitTips() {
  if (c_id_.empty() || msg_id_.empty() || !scope_) {
    NEW_CONTEXT_TIPS_LOG(1) << "NOTREACHED() hit."
                            << "bind error";
    return;
  }
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    NEW_CONTEXT_TIPS_LOG(1) << "NOTREACHED() hit."
                            << "model is null";
    return;
  }
  UpdateType();
  chat->SubscribeChatMessagesInsertEvent(
      *scope_, [this](const ChatBizModelStub::ChatMessagesInsertEvent& event) {
        OnMessagesChanged(event.conversation_id);
      });
  chat->SubscribeChatMessagesRemoveEvent(
      *scope_, [this](const ChatBizModelStub::ChatMessagesRemoveEvent& event) {
        OnMessagesChanged(event.conversation_id);
      });
}

void ChatNewContextTipsViewModelImpl::UpdateType() {
  type_->SetValue(IsLastMessage() ? NewContextTipsType::kLastMessage
                                  : NewContextTipsType::kHasLaterMessage);
}

bool ChatNewContextTipsViewModelImpl::IsLastMessage() {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return false;
  ChatBizModelStub::GetConversationLastMessageArgs args;
  args.conversation_id = c_id_;
  auto result = chat->GetConversationLastMessage(std::move(args));
  // A failed call counts as not last, as a missing model does above, and UpdateType then publishes
  // kHasLaterMessage.
  return result && result->message.id == msg_id_;
}

void ChatNewContextTipsViewModelImpl::OnMessagesChanged(
    const std::string& conversation_id) {
  // The events carry changes of other conversations too, which cannot alter this answer.
  if (conversation_id != c_id_)
    return;
  UpdateType();
}

}  // namespace tv::Chat
