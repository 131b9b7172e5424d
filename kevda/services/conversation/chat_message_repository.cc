#include "kevda/services/conversation/chat_message_repository.h"

#include <thread>
#include <utility>

#include "base/singleton.h"
#include "base/variant/variant.h"
#include "kevda/services/chat/data/database/chat_message_db_operation.h"

namespace kevda {

namespace {

using base::variant::Variant;

// A scope singleton held by a shared pointer, made under its cell's spin
// flag.
template <typename T>
T* ScopeInstance(base::ScopeSingletonContext& cell) {
  while (cell.flag.exchange(1, std::memory_order_acquire) != 0)
    std::this_thread::yield();
  if (!cell.instance) {
    cell.instance = new std::shared_ptr<T>(std::make_shared<T>());
    base::RegisterScopeSingleton(
        static_cast<void*>(&cell), +[](void* raw) {
          auto* context = static_cast<base::ScopeSingletonContext*>(raw);
          while (context->flag.exchange(1, std::memory_order_acquire) != 0)
            std::this_thread::yield();
          auto* holder = static_cast<std::shared_ptr<T>*>(context->instance);
          context->instance = nullptr;
          context->flag.store(0, std::memory_order_release);
          delete holder;
        });
  }
  T* instance = static_cast<std::shared_ptr<T>*>(cell.instance)->get();
  cell.flag.store(0, std::memory_order_release);
  return instance;
}

base::ScopeSingletonContext g_message_cell;
base::ScopeSingletonContext g_conversation_cell;

}  // namespace

ChatMessageRepository* ChatMessageRepository::GetInstance() {
  return ScopeInstance<ChatMessageRepository>(g_message_cell);
}

void ChatMessageRepository::InsertMessagesContent(
    const InsertMessagesContentOptions& options,
    std::function<void(bool)> callback) {
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("message_id", Variant(options.message_id));
  payload.Set("conversation_id", Variant(options.conversation_id));
  payload.Set("content_index",
              Variant(static_cast<long long>(options.content_index)));
  payload.Set("content_id", Variant(options.content_id));
  payload.Set("trace_id", Variant(options.trace_id));
  payload.Set("suitable", Variant(static_cast<long long>(options.suitable)));
  ConversationDBOperation::GetInstance()->InsertChatMessagesContent(
      payload, ConversationDBOperation::SuccessOnly(std::move(callback)));
}

void ChatMessageRepository::InsertMessagesOfConversation(
    const std::vector<ChatMessageData>& messages) {
  ConversationDBOperation::GetInstance()->InsertMessagesOfConversation(
      messages,
      [](bool, const Variant&, const std::vector<ChatMessageData>&) {});
}

void ChatMessageRepository::QueryMessagesOfConversation(
    const std::string& conversation_id,
    const QueryChatMessageOptions& options,
    std::function<void(FetchConversationMessagesResponse)> callback) {
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("conversation_id", Variant(conversation_id));
  payload.Set("offset", Variant(static_cast<long long>(options.offset)));
  payload.Set("limit", Variant(static_cast<long long>(options.limit)));
  ConversationDBOperation::GetInstance()->QueryChatMessagesList(
      payload, [callback = std::move(callback)](
                   bool success, const Variant&,
                   const std::vector<ChatMessageData>& messages) {
        FetchConversationMessagesResponse response;
        response.success = success;
        response.messages = messages;
        if (callback)
          callback(response);
      });
}

void ChatMessageRepository::RemoveAllMessagesOfConversation(
    const std::string& conversation_id,
    std::function<void(bool)> callback) {
  ConversationDBOperation::GetInstance()->RemoveChatMessages(
      conversation_id, {},
      ConversationDBOperation::SuccessOnly(std::move(callback)));
}

void ChatMessageRepository::RemoveMessagesOfConversation(
    const std::string& conversation_id,
    const std::vector<std::string>& message_ids,
    std::function<void(bool)> callback) {
  ConversationDBOperation::GetInstance()->RemoveChatMessages(
      conversation_id, message_ids,
      ConversationDBOperation::SuccessOnly(std::move(callback)));
}

ChatConversationRepository* ChatConversationRepository::GetInstance() {
  return ScopeInstance<ChatConversationRepository>(g_conversation_cell);
}

void ChatConversationRepository::DeleteConversation(
    const std::vector<std::string>& conversation_ids,
    std::function<void(bool)> callback) {
  ConversationDBOperation::GetInstance()->RemoveChatConversations(
      conversation_ids,
      ConversationDBOperation::SuccessOnly(std::move(callback)));
}

}  // namespace kevda
