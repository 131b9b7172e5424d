/*
 * Keeps a table from conversation id to shared model and passes one remembered listener on to its
 * entries. Lookups hand out plain pointers, which stay good until their entry is destroyed or
 * replaced. Destruction goes in a fixed order: detach the listener, empty the table slot, drop the
 * reference, then restart the local ids.
 */
#include "kevda/services/conversation/chat_conversation_manager.h"

#include "base/log/log_writer.h"
#include "kevda/services/chat/chat_message_entity.h"

namespace kevda {

ChatConversationManager* ChatConversationManager::GetInstance() {
  static ChatConversationManagerImpl instance;
  return &instance;
}

ChatConversationManagerImpl::ChatConversationManagerImpl() {
  KLOG(6) << "ChatConversationManagerImpl constructed";
}

ChatConversationManagerImpl::~ChatConversationManagerImpl() {
  KLOG(6) << "ChatConversationManagerImpl destructed";
}

ChatConversation* ChatConversationManagerImpl::CreateConversation(
    const std::string& conversation_id) {
  KLOG(6) << "[SSE Conversation] CreateConversation cid : " << conversation_id;
  auto conversation = std::make_shared<ChatConversationImpl>(conversation_id);
  ChatConversationImpl* made = conversation.get();
  // Assigning over a held id drops the table's reference to the former conversation, so pointers
  // to it must not be used after this. Unlike DestroyConversation, this path does not call
  // ResetLocalId.
  conversations_[conversation_id] = std::move(conversation);
  made->SetListener(listener_);
  return made;
}

ChatConversation* ChatConversationManagerImpl::GetOrCreateConversation(
    const std::string& conversation_id) {
  KLOG(6) << "[SSE Conversation] GetOrCreateConversation cid : "
          << conversation_id;
  auto found = conversations_.find(conversation_id);
  if (found != conversations_.end()) {
    KLOG(6) << "GetOrCreateConversation found conversation, return it";
    return found->second.get();
  }
  KLOG(6) << "GetOrCreateConversation not found, create new";
  return CreateConversation(conversation_id);
}

void ChatConversationManagerImpl::DestroyConversation(
    const std::string& conversation_id) {
  KLOG(6) << "[SSE Conversation] DestroyConversation cid : " << conversation_id;
  auto found = conversations_.find(conversation_id);
  if (found == conversations_.end()) {
    KLOG(3) << "DestroyConversation failed";
    return;
  }
  // Detached first, so nothing that happens while the conversation goes is reported.
  found->second->SetListener(nullptr);
  // Out of the table before it goes: its messages' destructors may look
  // conversations up.
  std::shared_ptr<ChatConversationImpl> conversation = std::move(found->second);
  conversations_.erase(found);
  conversation.reset();
  ResetLocalId(conversation_id);
}

void ChatConversationManagerImpl::DestroyAllConversations() {
  while (!conversations_.empty()) {
    // A copy, not a reference to the key: DestroyConversation erases the entry that holds the key
    // and still reads the id afterwards for ResetLocalId.
    const std::string id = conversations_.begin()->first;
    DestroyConversation(id);
  }
}

ChatConversation* ChatConversationManagerImpl::GetConversation(
    const std::string& conversation_id) {
  auto found = conversations_.find(conversation_id);
  if (found == conversations_.end()) {
    KLOG(3) << "GetConversation failed";
    return nullptr;
  }
  return found->second.get();
}

void ChatConversationManagerImpl::SetListener(
    ChatConversationListener* listener) {
  // Remembered as well as handed out, because CreateConversation gives it to conversations made
  // later.
  listener_ = listener;
  for (auto& [id, conversation] : conversations_)
    conversation->SetListener(listener);
}

}  // namespace kevda
