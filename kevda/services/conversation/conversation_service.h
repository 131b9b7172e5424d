// The conversation service (business service 28): the one door through
// which the application layer reads the in-memory conversations and hears of
// every change in them. It is the conversation manager's listener and relays
// each report to one application-side IChatConversationListener; when an
// answer finishes it asks the data service to reload that question and
// answer from the server.
//
// Every pointer handed out or reported stays owned by its conversation and
// is valid only on kevda's main looper, until the next change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/conversation/chat_conversation.h"

namespace kevda {

// Implemented by the application layer. Slots 1 to 10 follow the
// conversation's own listener; the entity update, text update, entity
// removal and replace-entity insert come after them in this order.
class IChatConversationListener {
 public:
  virtual ~IChatConversationListener() = default;

  virtual void OnChatConversationStateChanged(IChatConversation* conversation,
                                              ChatConversationState state) = 0;
  virtual void OnChatConversationMetaDataUpdate(
      IChatConversation* conversation) = 0;
  virtual void OnChatMessagesInsert(IChatConversation* conversation,
                                    int64_t position,
                                    const std::vector<std::string>& ids) = 0;
  virtual void OnChatMessageRemove(IChatConversation* conversation,
                                   int64_t position,
                                   const std::string& id) = 0;
  virtual void OnChatMessagesRemove(IChatConversation* conversation,
                                    const std::vector<std::string>& ids) = 0;
  virtual void OnChatMessageReplace(IChatConversation* conversation,
                                    int64_t position,
                                    IChatMessage* message) = 0;
  // `kind` 0 replaced, 1 state, 2 flags, 3 security flags.
  virtual void OnChatMessageUpdate(IChatConversation* conversation,
                                   int64_t position,
                                   IChatMessage* message,
                                   int32_t kind) = 0;
  virtual void OnChatMessageContentInsert(IChatConversation* conversation,
                                          int64_t position,
                                          IChatMessage* message,
                                          int64_t content_idx,
                                          IChatMessageContent* content) = 0;
  // `update_type` is always 0.
  virtual void OnChatMessageContentUpdate(IChatConversation* conversation,
                                          int64_t position,
                                          IChatMessage* message,
                                          int64_t content_idx,
                                          IChatMessageContent* content,
                                          int32_t update_type) = 0;
  virtual void OnChatMessageEntityInsert(IChatConversation* conversation,
                                         int64_t position,
                                         IChatMessage* message,
                                         int64_t content_idx,
                                         IChatMessageContent* content,
                                         int64_t entity_idx,
                                         IChatMessageEntity* entity) = 0;
  virtual void OnChatMessageEntityUpdate(IChatConversation* conversation,
                                         int64_t position,
                                         IChatMessage* message,
                                         int64_t content_idx,
                                         IChatMessageContent* content,
                                         int64_t entity_idx,
                                         IChatMessageEntity* entity,
                                         bool flag) = 0;
  virtual void OnChatMessageEntityTextUpdate(IChatConversation* conversation,
                                             int64_t position,
                                             IChatMessage* message,
                                             int64_t content_idx,
                                             IChatMessageContent* content,
                                             int64_t entity_idx,
                                             int64_t start,
                                             int64_t delete_count,
                                             const std::string& text,
                                             int64_t version,
                                             IChatMessageEntity* entity) = 0;
  // Entities [start, end) were removed.
  virtual void OnChatMessageEntityRemove(IChatConversation* conversation,
                                         int64_t position,
                                         IChatMessage* message,
                                         int64_t content_idx,
                                         IChatMessageContent* content,
                                         int64_t start,
                                         int64_t end) = 0;
  virtual void OnChatMessageReplaceEntityInsert(IChatConversation* conversation,
                                                int64_t position,
                                                IChatMessage* message,
                                                int64_t content_idx,
                                                IChatMessageContent* content,
                                                int64_t entity_idx,
                                                IChatMessageEntity* entity) = 0;
};

class ConversationService : public BizService {
 public:
  ConversationService();
  ConversationService(const ConversationService&);
  ConversationService& operator=(const ConversationService&);
  ~ConversationService() override;

  // Null when the manager holds no such conversation.
  virtual IChatConversation* GetConversation(
      const std::string& conversation_id) = 0;
  // One listener only: a second call replaces the first; null clears it.
  virtual void AddListener(IChatConversationListener* listener) = 0;
  virtual std::vector<IChatMessage*> GetConversationChatMessages(
      const std::string& conversation_id) = 0;
  virtual std::vector<IChatMessageEntity*> GetConversationMessageEntities(
      const std::string& conversation_id,
      const std::string& local_id,
      int64_t content_idx) = 0;
  // `content_idx` -1 names the last content.
  virtual IChatMessageContent* GetConversationMessageContent(
      const std::string& conversation_id,
      const std::string& local_id,
      int64_t content_idx) = 0;
  virtual IChatMessageEntity* GetConversationMessageEntity(
      const std::string& conversation_id,
      const std::string& local_id,
      int64_t content_idx,
      int64_t entity_idx) = 0;
  virtual std::vector<IChatMessageEntity*>
  GetConversationReplaceMessageEntities(const std::string& conversation_id,
                                        const std::string& local_id,
                                        int64_t content_idx) = 0;
  // Clears the listener only while it is still `listener`, so that a
  // listener going away cannot drop one set after it. Main looper only.
  // Last in the table: the operations above keep the places the
  // application layer was built against.
  virtual void RemoveListener(IChatConversationListener* listener) = 0;
};

}  // namespace kevda
