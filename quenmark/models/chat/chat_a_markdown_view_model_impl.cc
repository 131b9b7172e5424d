#include "quenmark/models/chat/chat_a_markdown_view_model_impl.h"

#include <utility>

#include "quenmark/models/chat/chat_view_model_log.h"

#define MARKDOWN_LOG(level) \
  CHAT_VM_LOG("chat_a_markdown_view_model_impl", level)

namespace tv::Chat {
namespace {

constexpr int64_t kMessageStreaming = 2;

ReplaceData ReplaceDataOf(const ReplaceEntity& entity) {
  ReplaceData data;
  data.replace_id = entity.replace_id;
  data.custom_key = entity.custom_key;
  data.json_data = entity.json_data;
  return data;
}

}  // namespace

ChatAMarkdownViewModelImpl::ChatAMarkdownViewModelImpl() = default;

ChatAMarkdownViewModelImpl::~ChatAMarkdownViewModelImpl() {
  scope_.reset();
}

void ChatAMarkdownViewModelImpl::HandleBind(BindArgs&& args) {
  std::optional<ChatBizModelProxy> chat = ChatBizModelProxy::Create();
  if (!chat) {
    MARKDOWN_LOG(1) << "NOTREACHED() hit."
                    << "model is null";
    return;
  }
  // The old subscriptions end before the new ones are made.
  scope_.reset();
  scope_ = std::make_unique<kevda::AsyncScope>();
  conversation_id_ = std::move(args.conversation_id);
  msg_id_ = std::move(args.msg_id);
  content_index_ = args.content_index;
  entity_id_ = args.entity_id;
  MARKDOWN_LOG(6) << static_cast<const void*>(this)
                  << " conversation_id:" << conversation_id_
                  << " msg_id:" << msg_id_
                  << " content_index:" << content_index_
                  << " entity_id:" << entity_id_;
  InitReplaceData(chat);
  InitMarkdown(chat);
  InitStreamState(chat);
}

void ChatAMarkdownViewModelImpl::HandleUnBind(UnBindArgs&&) {
  MARKDOWN_LOG(6) << static_cast<const void*>(this)
                  << " conversation_id:" << conversation_id_
                  << " msg_id:" << msg_id_
                  << " content_index:" << content_index_;
  conversation_id_.clear();
  msg_id_.clear();
  content_index_ = 0;
  entity_id_ = 0;
  scope_.reset();
}

void ChatAMarkdownViewModelImpl::InitReplaceData(
    const std::optional<ChatBizModelProxy>& chat) {
  if (!chat) {
    MARKDOWN_LOG(1) << "NOTREACHED() hit."
                    << "model is null";
    return;
  }
  if (!scope_) {
    MARKDOWN_LOG(1) << "NOTREACHED() hit."
                    << "scope is null";
    return;
  }
  chat->SubscribeChatMessageReplaceEntityInsertEvent(
      *scope_,
      [this](const ChatBizModelStub::ChatMessageReplaceEntityInsertEvent& e) {
        OnChatMessageReplaceEntityInsertEvent(e);
      });
  ChatBizModelStub::GetMessageReplaceEntitiesArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  args.content_idx = content_index_;
  ReplaceDataList list;
  if (auto result = chat->GetMessageReplaceEntities(std::move(args))) {
    for (const ReplaceEntity& entity : result->replace_entities)
      list.replace_data_list.push_back(ReplaceDataOf(entity));
  }
  replace_data_list_->SetValue(std::move(list));
}

void ChatAMarkdownViewModelImpl::InitMarkdown(
    const std::optional<ChatBizModelProxy>& chat) {
  if (!chat) {
    MARKDOWN_LOG(1) << "NOTREACHED() hit."
                    << "model is null";
    return;
  }
  if (!scope_) {
    MARKDOWN_LOG(1) << "NOTREACHED() hit."
                    << "scope is null";
    return;
  }
  ChatBizModelStub::GetMessageEntityArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  args.content_idx = content_index_;
  args.entity_idx = entity_id_;
  MarkdownData value;
  if (auto result = chat->GetMessageEntity(std::move(args))) {
    value.markdown = result->entity.text_entity.text;
    // The record's second text member holds the text's change count, the
    // version that each later edit carries on from.
    value.version = result->entity.text_entity.text_kind;
  }
  value.msg_id = msg_id_;
  markdown_->SetValue(std::move(value));
  chat->SubscribeChatMessageEntityTextUpdateEvent(
      *scope_,
      [this](const ChatBizModelStub::ChatMessageEntityTextUpdateEvent& e) {
        OnChatMessageEntityTextUpdateEvent(e);
      });
}

void ChatAMarkdownViewModelImpl::InitStreamState(
    const std::optional<ChatBizModelProxy>& chat) {
  if (!chat || !scope_)
    return;
  ChatBizModelStub::GetConversationMessageArgs args;
  args.conversation_id = conversation_id_;
  args.msg_id = msg_id_;
  auto result = chat->GetConversationMessage(std::move(args));
  is_streaming_->SetValue(result && result->message.state == kMessageStreaming);
  chat->SubscribeChatMessageStateUpdateEvent(
      *scope_, [this](const ChatBizModelStub::ChatMessageStateUpdateEvent& e) {
        OnChatMessageStateUpdateEvent(e);
      });
}

void ChatAMarkdownViewModelImpl::OnChatMessageEntityTextUpdateEvent(
    const ChatBizModelStub::ChatMessageEntityTextUpdateEvent& event) {
  if (event.conversation_id != conversation_id_ || event.msg_id != msg_id_ ||
      event.content_idx != static_cast<int64_t>(content_index_) ||
      event.entity_idx != static_cast<int64_t>(entity_id_)) {
    return;
  }
  if (event.delete_char_count == 0 && event.insert_text.empty()) {
    MARKDOWN_LOG(1) << static_cast<const void*>(this)
                    << " event.delete_char_count ==0 && "
                       "event.insert_text.empty()";
    return;
  }
  UpdateMarkdown(event);
}

void ChatAMarkdownViewModelImpl::UpdateMarkdown(
    const ChatBizModelStub::ChatMessageEntityTextUpdateEvent& event) {
  // The message model reports an edit it refused with version 0; applying
  // it would show text the model does not hold.
  if (event.text_extra == 0) {
    MARKDOWN_LOG(1) << static_cast<const void*>(this)
                    << " msg_id:" << event.msg_id
                    << " refused edit ignored, start:" << event.start;
    return;
  }
  std::string text = markdown_->GetValue().markdown;
  int64_t n = static_cast<int64_t>(text.size());
  const int64_t s = event.start;
  if (s < 0) {
    MARKDOWN_LOG(1) << static_cast<const void*>(this)
                    << " msg_id:" << event.msg_id << ",start" << s
                    << ",value.markdown.size():" << n;
    return;
  }
  const int64_t d = event.delete_char_count;
  if (d > 0 && s < n) {
    if (d > n - s) {
      MARKDOWN_LOG(1) << static_cast<const void*>(this) << "start: " << s
                      << " delete_char_count:" << d
                      << " value.markdown.size():" << n;
      text.erase(static_cast<size_t>(s));
    } else {
      text.erase(static_cast<size_t>(s), static_cast<size_t>(d));
    }
    n = static_cast<int64_t>(text.size());
  }
  if (!event.insert_text.empty()) {
    if (s > n) {
      MARKDOWN_LOG(1) << static_cast<const void*>(this) << "start: " << s
                      << " value.markdown.size():" << n
                      << " insert_text:" << event.insert_text;
      text.append(event.insert_text);
    } else {
      text.insert(static_cast<size_t>(s), event.insert_text);
    }
  }
  MarkdownData value;
  value.markdown = std::move(text);
  value.version = event.text_extra;
  value.msg_id = msg_id_;
  markdown_->SetValue(std::move(value));
}

void ChatAMarkdownViewModelImpl::OnChatMessageReplaceEntityInsertEvent(
    const ChatBizModelStub::ChatMessageReplaceEntityInsertEvent& event) {
  if (event.conversation_id != conversation_id_ || event.msg_id != msg_id_ ||
      event.content_idx != static_cast<int64_t>(content_index_)) {
    return;
  }
  ReplaceDataList list = replace_data_list_->GetValue();
  list.replace_data_list.push_back(ReplaceDataOf(event.entity));
  replace_data_list_->SetValue(std::move(list));
}

void ChatAMarkdownViewModelImpl::OnChatMessageStateUpdateEvent(
    const ChatBizModelStub::ChatMessageStateUpdateEvent& event) {
  if (event.conversation_id != conversation_id_ || event.msg_id != msg_id_)
    return;
  is_streaming_->SetValue(event.state == kMessageStreaming);
}

}  // namespace tv::Chat
