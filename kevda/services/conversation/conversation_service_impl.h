// The conversation service's relay: every report of every conversation
// arrives here and goes on to the one application-side listener, with the
// update types translated and unknown types dropped.
//
// Main looper only, like the conversations it reports and reads: the chat
// models call it there and the conversations report there; the getters and
// every report check it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/services/conversation/conversation_service.h"

namespace kevda {

// Stands at both ends of the relay: conversations call it as a ChatConversationListener, and the
// application holds it as a ConversationService. A report comes in with concrete model objects, is
// matched against the current listener, and goes out with its arguments, its update type turned
// into the listener's own kind. With no listener set, the report ends in an error line. The
// getters run the other way, finding live objects by conversation id, message id and indexes, and
// giving null or an empty list when a step of that search fails. A finished answer also starts a
// reload through the data service.
class ConversationServiceImpl
    : public ConversationService,
      public ChatConversationListener,
      public std::enable_shared_from_this<ConversationServiceImpl> {
 public:
  ConversationServiceImpl();
  ~ConversationServiceImpl() override;

  // A copy would carry the same raw listener pointer, and a RemoveListener on one object would
  // leave the other still holding it.
  ConversationServiceImpl(const ConversationServiceImpl&) = delete;
  ConversationServiceImpl& operator=(const ConversationServiceImpl&) = delete;

  // ConversationService
  void OnInit() override;
  void OnUnInit() override;
  // Gives the live conversation itself, without ownership, so the pointer must not be kept past
  // the conversation's life. Null for an unknown id.
  IChatConversation* GetConversation(
      const std::string& conversation_id) override;
  // There is one slot: a second listener replaces the first, and null empties it.
  void AddListener(IChatConversationListener* listener) override;
  // Empties the slot when `listener` is the one in it. Null, or a listener replaced earlier,
  // changes nothing, so a late leaver cannot cut off its successor.
  void RemoveListener(IChatConversationListener* listener) override;
  std::vector<IChatMessage*> GetConversationChatMessages(
      const std::string& conversation_id) override;
  // Empty when the conversation, the message or the content is missing, for example content 5 of a
  // message that holds one.
  std::vector<IChatMessageEntity*> GetConversationMessageEntities(
      const std::string& conversation_id,
      const std::string& local_id,
      int64_t content_idx) override;
  // A `content_idx` of -1 is accepted too: with one content in the message, it gives that content.
  IChatMessageContent* GetConversationMessageContent(
      const std::string& conversation_id,
      const std::string& local_id,
      int64_t content_idx) override;
  // Entities count from 0, so 1 names the second. A missing conversation, message or content gives
  // null.
  IChatMessageEntity* GetConversationMessageEntity(
      const std::string& conversation_id,
      const std::string& local_id,
      int64_t content_idx,
      int64_t entity_idx) override;
  // Replace entities are kept apart from the ordinary ones: a content with two texts appended
  // gives an empty list here.
  std::vector<IChatMessageEntity*> GetConversationReplaceMessageEntities(
      const std::string& conversation_id,
      const std::string& local_id,
      int64_t content_idx) override;

  // ChatConversationListener
  void OnChatConversationStateChanged(ChatConversation* conversation,
                                      ChatConversationState state) override;
  void OnChatConversationMetaDataUpdate(
      ChatConversation* conversation) override;
  void OnChatMessagesInsert(ChatConversation* conversation,
                            int64_t position,
                            const std::vector<std::string>& ids) override;
  void OnChatMessageRemove(ChatConversation* conversation,
                           int64_t position,
                           const std::string& id) override;
  void OnChatMessagesRemove(ChatConversation* conversation,
                            const std::vector<std::string>& ids) override;
  void OnChatMessageReplace(ChatConversation* conversation,
                            int64_t position,
                            ChatMessage* message) override;
  // Types 0, 3 and 4 reach the listener as kinds 0, 2 and 3. Type 2, a metadata update, and
  // unknown values such as 9 are logged and dropped. A state change goes out as kind 1, and one to
  // finished also reloads the answer.
  void OnChatMessageUpdate(ChatConversation* conversation,
                           int64_t position,
                           ChatMessage* message,
                           int32_t update_type) override;
  void OnChatMessageContentInsert(ChatConversation* conversation,
                                  int64_t position,
                                  ChatMessage* message,
                                  int64_t content_idx,
                                  ChatMessageContent* content) override;
  // A change of flags is relayed; another type, such as 1, leaves an error line and goes no
  // further.
  void OnChatMessageContentUpdate(ChatConversation* conversation,
                                  int64_t position,
                                  ChatMessage* message,
                                  int64_t content_idx,
                                  ChatMessageContent* content,
                                  int32_t update_type) override;
  void OnChatMessageEntityInsert(ChatConversation* conversation,
                                 int64_t position,
                                 ChatMessage* message,
                                 int64_t content_idx,
                                 ChatMessageContent* content,
                                 int64_t entity_idx,
                                 ChatMessageEntity* entity) override;
  void OnChatMessageReplaceEntityInsert(ChatConversation* conversation,
                                        int64_t position,
                                        ChatMessage* message,
                                        int64_t content_idx,
                                        ChatMessageContent* content,
                                        int64_t entity_idx,
                                        ChatMessageEntity* entity) override;
  // The listener gets a bool in place of the type: 0 becomes false and 1 becomes true. A value
  // such as 2 has no counterpart, so it is logged and dropped.
  void OnChatMessageEntityUpdate(ChatConversation* conversation,
                                 int64_t position,
                                 ChatMessage* message,
                                 int64_t content_idx,
                                 ChatMessageContent* content,
                                 int64_t entity_idx,
                                 ChatMessageEntity* entity,
                                 int32_t update_type) override;
  // The edit goes on unchanged: `start` 2, `delete_count` 3, text "x" and `version` 4 arrive as
  // those same values.
  void OnChatMessageEntityTextUpdate(ChatConversation* conversation,
                                     int64_t position,
                                     ChatMessage* message,
                                     int64_t content_idx,
                                     ChatMessageContent* content,
                                     int64_t entity_idx,
                                     int64_t start,
                                     int64_t delete_count,
                                     const std::string& text,
                                     int64_t version,
                                     ChatMessageEntity* entity) override;
  void OnChatMessageEntityRemove(ChatConversation* conversation,
                                 int64_t position,
                                 ChatMessage* message,
                                 int64_t content_idx,
                                 ChatMessageContent* content,
                                 int64_t start,
                                 int64_t end) override;

 private:
  // The listener, or null after an error line naming `event`.
  IChatConversationListener* ListenerFor(const char* event) const;
  // A finished answer is reloaded from the server with its question.
  void HandleMessageStateChange(ChatMessage* message);
  // The message and content a getter names; null after the error lines.
  IChatMessageContent* FindContent(const std::string& conversation_id,
                                   const std::string& local_id,
                                   int64_t content_idx,
                                   const char* operation);

  // Not owned. A listener has to be taken out before it is destroyed, or the next report would be
  // sent through a dangling pointer.
  IChatConversationListener* listener_ = nullptr;
  const base::threading::LooperChecker checker_{"ConversationService"};
};

}  // namespace kevda
