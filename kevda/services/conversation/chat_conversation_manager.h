// The one process-wide owner of the in-memory conversations, by conversation
// id. It creates them on demand, hands each the single conversation listener
// (the conversation service) and destroys them when a conversation is
// cleared or deleted and at logout. The services get plain pointers and
// never own a conversation. Used on kevda's main looper; only the making of
// the instance is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "kevda/services/conversation/chat_conversation.h"

namespace kevda {

class ChatConversationManager {
 public:
  // Made on first use, destroyed at process exit.
  static ChatConversationManager* GetInstance();

  virtual ~ChatConversationManager() = default;

  // A conversation held under the same id is destroyed at once, unreported.
  virtual ChatConversation* CreateConversation(
      const std::string& conversation_id) = 0;
  virtual ChatConversation* GetOrCreateConversation(
      const std::string& conversation_id) = 0;
  // Also restarts the conversation's local ids.
  virtual void DestroyConversation(const std::string& conversation_id) = 0;
  virtual void DestroyAllConversations() = 0;
  // Null (with a warning) when not held.
  virtual ChatConversation* GetConversation(
      const std::string& conversation_id) = 0;
  // Given to every held conversation and every later one; null detaches.
  virtual void SetListener(ChatConversationListener* listener) = 0;
};

class ChatConversationManagerImpl : public ChatConversationManager {
 public:
  ChatConversationManagerImpl();
  ~ChatConversationManagerImpl() override;

  ChatConversationManagerImpl(const ChatConversationManagerImpl&) = delete;
  ChatConversationManagerImpl& operator=(const ChatConversationManagerImpl&) =
      delete;

  ChatConversation* CreateConversation(
      const std::string& conversation_id) override;
  ChatConversation* GetOrCreateConversation(
      const std::string& conversation_id) override;
  void DestroyConversation(const std::string& conversation_id) override;
  void DestroyAllConversations() override;
  ChatConversation* GetConversation(
      const std::string& conversation_id) override;
  void SetListener(ChatConversationListener* listener) override;

 private:
  std::unordered_map<std::string, std::shared_ptr<ChatConversationImpl>>
      conversations_;
  ChatConversationListener* listener_ = nullptr;
};

}  // namespace kevda
