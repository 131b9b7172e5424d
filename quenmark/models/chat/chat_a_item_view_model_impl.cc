#include "quenmark/models/chat/chat_a_item_view_model_impl.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define A_ITEM_LOG(level) CHAT_VM_LOG("chat_a_item_view_model_impl", level)

namespace tv::Chat {
namespace {

constexpr int64_t kEntityText = 0;
constexpr int64_t kEntitySecurity = 6;

int32_t ClassifyEntity(int64_t kind) {
  if (kind == kEntityText)
    return 1;
  if (kind == kEntitySecurity)
    return 2;
  return 0;
}

Entity EntityOf(int64_t kind, uint32_t id) {
  Entity entity;
  entity.type = ClassifyEntity(kind);
  entity.id = id;
  return entity;
}

}  // namespace

ChatAItemViewModelImpl::ChatAItemViewModelImpl()
    : select_helper_(std::make_unique<SelectItemVmHelper>(checkbox_state_)) {}

ChatAItemViewModelImpl::~ChatAItemViewModelImpl() {
  select_helper_.reset();
  scope_.reset();
}

void ChatAItemViewModelImpl::HandleBind(BindArgs&& args) {
  conversation_id_ = std::move(args.conversation_id);
  msg_id_ = std::move(args.msg_id);
  item_index_ = args.item_index;
  A_ITEM_LOG(6) << static_cast<const void*>(this)
                << " conversation_id:" << conversation_id_
                << ", msg_id:" << msg_id_ << ", item_index:" << item_index_;
  scope_.reset();
  scope_ = std::make_unique<kevda::AsyncScope>();
  InitChatAItem();
}

void ChatAItemViewModelImpl::HandleUnBind(UnBindArgs&&) {
  A_ITEM_LOG(6) << static_cast<const void*>(this)
                << "  conversation_id:" << conversation_id_
                << ", msg_id:" << msg_id_ << ", item_index:" << item_index_;
  select_helper_->Deactive();
  conversation_id_.clear();
  msg_id_.clear();
  item_index_ = -1;
  content_ended_ = false;
  scope_.reset();
}

void ChatAItemViewModelImpl::HandleSetChecked(SetCheckedArgs&& args) {
  const bool checked = checkbox_state_->GetValue().checked;
  if (checked == args.checked) {
    A_ITEM_LOG(1) << static_cast<const void*>(this)
                  << " current checked state:" << (checked ? 1 : 0);
    return;
  }
  select_helper_->Toggle();
}

uint32_t ChatAItemViewModelImpl::current_content_index() const {
  return message_content_info_->GetValue().current_content_index;
}

bool ChatAItemViewModelImpl::IsBound(const std::string& conversation_id,
                                     const std::string& msg_id) const {
  return conversation_id == conversation_id_ && msg_id == msg_id_;
}

void ChatAItemViewModelImpl::InitChatAItem() {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    A_ITEM_LOG(1) << "model is null";
    return;
  }
  kevda::AsyncScope& scope = *scope_;
  chat->SubscribeChatMessageEntityInsertEvent(
      scope, [this](const ChatBizModelStub::ChatMessageEntityInsertEvent& e) {
        OnChatMessageEntityInsertEvent(e);
      });
  chat->SubscribeChatMessageEntityRemoveEvent(
      scope, [this](const ChatBizModelStub::ChatMessageEntityRemoveEvent& e) {
        OnChatMessageEntityRemoveEvent(e);
      });
  chat->SubscribeChatMessageContentInsertEvent(
      scope, [this](const ChatBizModelStub::ChatMessageContentInsertEvent& e) {
        OnChatMessageContentInsertEvent(e);
      });
  chat->SubscribeChatMessageStateUpdateEvent(
      scope, [this](const ChatBizModelStub::ChatMessageStateUpdateEvent& e) {
        OnChatMessageStateUpdateEvent(e);
      });
  chat->SubscribeChatMessageFullMessageUpdateEvent(
      scope,
      [this](const ChatBizModelStub::ChatMessageFullMessageUpdateEvent& e) {
        OnChatMessageFullMessageUpdateEvent(e);
      });
  chat->SubscribeChatMessageContentFlagsUpdateEvent(
      scope,
      [this](const ChatBizModelStub::ChatMessageContentFlagsUpdateEvent& e) {
        OnChatMessageContentFlagsUpdateEvent(e);
      });
  ChatBizModelStub::GetMessageContentArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  args.content_idx = current_content_index();
  auto content = chat->GetMessageContent(std::move(args));
  content_ended_ = content && content->content.is_eof;
  LoadMessageInfo();
}

void ChatAItemViewModelImpl::LoadMessageInfo() {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return;
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  auto result = chat->GetConversationMessage(std::move(args));
  const Message message = result ? result->message : Message();
  const int32_t n = message.content_count;
  if (n <= 0) {
    A_ITEM_LOG(1) << static_cast<const void*>(this)
                  << " conversation_id: " << conversation_id_
                  << ", msg_id: " << msg_id_ << " content_count: " << n;
    return;
  }
  UpdateMessageContentInfo(static_cast<uint32_t>(n - 1),
                           static_cast<uint32_t>(n));
  ApplyMessageState(message.state);
  select_helper_->Active(conversation_id_, msg_id_,
                         static_cast<int32_t>(current_content_index()),
                         item_index_);
  A_ITEM_LOG(6) << static_cast<const void*>(this)
                << ", conversation_id: " << conversation_id_
                << ", msg_id: " << msg_id_ << ", content_count: " << n
                << ", content_index: " << current_content_index()
                << ", entities: " << entities_->GetValue().entities.size();
}

void ChatAItemViewModelImpl::UpdateMessageContentInfo(uint32_t current,
                                                      uint32_t total) {
  if (current >= total) {
    A_ITEM_LOG(3) << "current_index: " << current << ", total_count: " << total;
    return;
  }
  MessageContentInfo info;
  info.current_content_index = current;
  info.total_content_count = total;
  message_content_info_->SetValue(info);
  if (kevda::TypeModel* model = TypeModelOf("kChatMsgItemContent")) {
    ChatMsgItemContentBizModelProxy content_model(model);
    ChatMsgItemContentBizModelStub::SetSelectedContentIndexArgs args;
    args.conversation_id = conversation_id_;
    args.msg_id = msg_id_;
    args.content_index = current;
    args.total_count = total;
    content_model.SetSelectedContentIndex(std::move(args));
  }
  select_helper_->Active(conversation_id_, msg_id_,
                         static_cast<int32_t>(current), item_index_);
  UpdateEntities();
}

void ChatAItemViewModelImpl::UpdateEntities() {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat)
    return;
  ChatBizModelStub::GetContentEntitiesArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  args.content_idx = current_content_index();
  auto result = chat->GetContentEntities(std::move(args));
  Entities value;
  if (result) {
    uint32_t id = 0;
    for (const MessageEntity& entity : result->entities)
      value.entities.push_back(EntityOf(entity.type, id++));
  }
  A_ITEM_LOG(6) << static_cast<const void*>(this)
                << ", conversation_id: " << conversation_id_
                << ", msg_id: " << msg_id_
                << ", content_idx: " << current_content_index()
                << ", entities size: " << value.entities.size();
  entities_->SetValue(std::move(value));
}

void ChatAItemViewModelImpl::ApplyMessageState(int64_t state) {
  show_toolbar_->SetValue(state == 4 || state == 5 || content_ended_);
  is_loading_->SetValue(state == 0 || state == 1);
  is_streaming_->SetValue(state == 2);
  loading_exception_->SetValue(state == 3);
}

void ChatAItemViewModelImpl::UpdateContentEndFlag(bool is_eof) {
  A_ITEM_LOG(6) << static_cast<const void*>(this)
                << ", conversation_id: " << conversation_id_
                << ", msg_id: " << msg_id_ << ", is_eof: " << (is_eof ? 1 : 0);
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  Message message;
  if (chat) {
    ChatBizModelStub::GetConversationMessageArgs args;
    args.conversation_id = conversation_id_;
    args.msg_id = msg_id_;
    if (auto result = chat->GetConversationMessage(std::move(args)))
      message = result->message;
  }
  content_ended_ = is_eof;
  show_toolbar_->SetValue(message.state == 4 || message.state == 5 || is_eof);
}

void ChatAItemViewModelImpl::OnChatMessageEntityInsertEvent(
    const ChatBizModelStub::ChatMessageEntityInsertEvent& event) {
  if (!IsBound(event.conversation_id, event.msg_id) ||
      event.content_idx != static_cast<int64_t>(current_content_index())) {
    return;
  }
  Entities copy = entities_->GetValue();
  const int64_t size = static_cast<int64_t>(copy.entities.size());
  int64_t at = event.entity_idx;
  // kChat sends positions within the list; one outside it is placed at the
  // nearer end rather than written past the list.
  if (at < 0 || at > size) {
    A_ITEM_LOG(1) << static_cast<const void*>(this)
                  << " entity insert index out of range: " << at
                  << ", entities size: " << size;
    at = std::clamp<int64_t>(at, 0, size);
  }
  copy.entities.insert(copy.entities.begin() + at,
                       EntityOf(event.entity.type, static_cast<uint32_t>(at)));
  entities_->SetValue(std::move(copy));
}

void ChatAItemViewModelImpl::OnChatMessageEntityRemoveEvent(
    const ChatBizModelStub::ChatMessageEntityRemoveEvent& event) {
  if (!IsBound(event.conversation_id, event.msg_id) ||
      event.content_idx != static_cast<int64_t>(current_content_index())) {
    return;
  }
  Entities copy = entities_->GetValue();
  const int64_t size = static_cast<int64_t>(copy.entities.size());
  int64_t start = event.start;
  int64_t end = event.end;
  if (start < 0 || end > size || start > end) {
    A_ITEM_LOG(1) << static_cast<const void*>(this)
                  << " entity remove range out of range: " << start << "-"
                  << end << ", entities size: " << size;
    start = std::clamp<int64_t>(start, 0, size);
    end = std::clamp<int64_t>(end, start, size);
  }
  copy.entities.erase(copy.entities.begin() + start,
                      copy.entities.begin() + end);
  entities_->SetValue(std::move(copy));
}

void ChatAItemViewModelImpl::OnChatMessageContentInsertEvent(
    const ChatBizModelStub::ChatMessageContentInsertEvent& event) {
  if (!IsBound(event.conversation_id, event.msg_id))
    return;
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    A_ITEM_LOG(1) << "model is null";
    return;
  }
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  auto result = chat->GetConversationMessage(std::move(args));
  const int32_t n = result ? result->message.content_count : 0;
  if (n < 0) {
    A_ITEM_LOG(1) << static_cast<const void*>(this)
                  << "conversation id:" << conversation_id_
                  << ", msg_id: " << msg_id_ << ", content_count: " << n;
    UpdateMessageContentInfo(0, 0);
    return;
  }
  UpdateMessageContentInfo(static_cast<uint32_t>(n - 1),
                           static_cast<uint32_t>(n));
}

void ChatAItemViewModelImpl::OnChatMessageStateUpdateEvent(
    const ChatBizModelStub::ChatMessageStateUpdateEvent& event) {
  if (!IsBound(event.conversation_id, event.msg_id))
    return;
  A_ITEM_LOG(6) << static_cast<const void*>(this) << ", conversation_id"
                << event.conversation_id
                << "\xef\xbc\x8c msg_id:" << event.msg_id
                << "\xef\xbc\x8c state:" << event.state;
  ApplyMessageState(event.state);
}

void ChatAItemViewModelImpl::OnChatMessageFullMessageUpdateEvent(
    const ChatBizModelStub::ChatMessageFullMessageUpdateEvent& event) {
  if (!IsBound(event.conversation_id, event.msg_id))
    return;
  A_ITEM_LOG(6) << static_cast<const void*>(this)
                << ", conversation_id: " << event.conversation_id
                << ", msg_id: " << event.msg_id;
  select_helper_->Deactive();
  entities_->SetValue(Entities());
  LoadMessageInfo();
}

void ChatAItemViewModelImpl::OnChatMessageContentFlagsUpdateEvent(
    const ChatBizModelStub::ChatMessageContentFlagsUpdateEvent& event) {
  if (!IsBound(event.conversation_id, event.msg_id) ||
      event.content_idx != static_cast<int64_t>(current_content_index())) {
    return;
  }
  A_ITEM_LOG(6) << static_cast<const void*>(this)
                << ", conversation_id: " << event.conversation_id
                << ", msg_id: " << event.msg_id;
  if (event.content.is_eof != content_ended_)
    UpdateContentEndFlag(event.content.is_eof);
}

}  // namespace tv::Chat
