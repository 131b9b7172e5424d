// The in-memory model of one conversation: its messages in display order,
// its agent id, state and flags, and the one listener to which it reports
// every change of the list and every change its messages report.
//
// Besides keeping the list it carries four rules: its state follows the
// state of its last message; a question and its answer are paired by copying
// server ids crosswise when one of them learns its own; security flags end
// the conversation or revoke a question and its answer; and a streamed
// answer may ask to remove earlier messages by server index.
//
// The application layer reads IChatConversation; the services change the
// list through ChatConversation. The order of the virtual operations is part
// of the exported interfaces. Not thread-safe: used on kevda's main looper.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/chat_model_types.h"

namespace kevda {

enum ChatConversationState : int32_t {
  kConvInit = 0,
  kConvIdle = 1,
  // An answer is opened or streaming; a new question is refused.
  kConvGenerating = 2,
};

struct ChatMessagePosition {
  // 0-based place in the list; -1 when absent.
  int64_t position = -1;
  ChatMessage* message = nullptr;
};

class ChatConversation;

// What a conversation reports; implemented by the conversation service.
// "position" is the message's place at the time of the report; the
// arguments after the message are those of the message event, unchanged.
class ChatConversationListener {
 public:
  virtual ~ChatConversationListener() = default;

  virtual void OnChatConversationStateChanged(ChatConversation* conversation,
                                              ChatConversationState state) = 0;
  virtual void OnChatConversationMetaDataUpdate(
      ChatConversation* conversation) = 0;
  virtual void OnChatMessagesInsert(ChatConversation* conversation,
                                    int64_t position,
                                    const std::vector<std::string>& ids) = 0;
  // Never raised by a conversation; removals travel as OnChatMessagesRemove.
  virtual void OnChatMessageRemove(ChatConversation* conversation,
                                   int64_t position,
                                   const std::string& id) = 0;
  virtual void OnChatMessagesRemove(ChatConversation* conversation,
                                    const std::vector<std::string>& ids) = 0;
  // Never raised by a conversation; a replacement is an update of type 0.
  virtual void OnChatMessageReplace(ChatConversation* conversation,
                                    int64_t position,
                                    ChatMessage* message) = 0;
  // `update_type` 0: replaced by UpdateChatMessage; otherwise a
  // ChatMessageUpdateType.
  virtual void OnChatMessageUpdate(ChatConversation* conversation,
                                   int64_t position,
                                   ChatMessage* message,
                                   int32_t update_type) = 0;
  virtual void OnChatMessageContentInsert(ChatConversation* conversation,
                                          int64_t position,
                                          ChatMessage* message,
                                          int64_t content_idx,
                                          ChatMessageContent* content) = 0;
  virtual void OnChatMessageContentUpdate(ChatConversation* conversation,
                                          int64_t position,
                                          ChatMessage* message,
                                          int64_t content_idx,
                                          ChatMessageContent* content,
                                          int32_t update_type) = 0;
  virtual void OnChatMessageEntityInsert(ChatConversation* conversation,
                                         int64_t position,
                                         ChatMessage* message,
                                         int64_t content_idx,
                                         ChatMessageContent* content,
                                         int64_t entity_idx,
                                         ChatMessageEntity* entity) = 0;
  virtual void OnChatMessageReplaceEntityInsert(ChatConversation* conversation,
                                                int64_t position,
                                                ChatMessage* message,
                                                int64_t content_idx,
                                                ChatMessageContent* content,
                                                int64_t entity_idx,
                                                ChatMessageEntity* entity) = 0;
  virtual void OnChatMessageEntityUpdate(ChatConversation* conversation,
                                         int64_t position,
                                         ChatMessage* message,
                                         int64_t content_idx,
                                         ChatMessageContent* content,
                                         int64_t entity_idx,
                                         ChatMessageEntity* entity,
                                         int32_t update_type) = 0;
  virtual void OnChatMessageEntityTextUpdate(ChatConversation* conversation,
                                             int64_t position,
                                             ChatMessage* message,
                                             int64_t content_idx,
                                             ChatMessageContent* content,
                                             int64_t entity_idx,
                                             int64_t start,
                                             int64_t delete_count,
                                             const std::string& text,
                                             int64_t version,
                                             ChatMessageEntity* entity) = 0;
  // Entities [start, end) were removed.
  virtual void OnChatMessageEntityRemove(ChatConversation* conversation,
                                         int64_t position,
                                         ChatMessage* message,
                                         int64_t content_idx,
                                         ChatMessageContent* content,
                                         int64_t start,
                                         int64_t end) = 0;
};

class IChatConversation {
 public:
  IChatConversation();
  IChatConversation(const IChatConversation&);
  IChatConversation& operator=(const IChatConversation&);
  virtual ~IChatConversation();

  virtual const std::string& conversation_id() const = 0;
  virtual ChatConversationState state() const = 0;
  virtual bool has_more_message() const = 0;
  virtual bool is_end_conv() const = 0;
  virtual IChatMessage* GetLastChatMessage() const = 0;
  // Null when `position` is outside the list.
  virtual IChatMessage* GetChatMessage(int64_t position) const = 0;
  virtual uint64_t GetChatMessageCount() const = 0;
  // Stores the position through `position` (-1 when absent), if given.
  virtual IChatMessage* FindChatMessage(const std::string& local_id,
                                        int64_t* position) const = 0;
  virtual IChatMessageEntity* FindChatEntityByCustomKey(
      const std::string& local_id,
      const std::string& content_id,
      const std::string& custom_key,
      int64_t* entity_position) const = 0;
  // `content_position` -1 names the last content.
  virtual IChatMessageEntity* GetChatEntity(const std::string& local_id,
                                            int64_t content_position,
                                            int64_t entity_position) const = 0;
};

class ChatConversation : public IChatConversation {
 public:
  virtual std::string agent_id() const = 0;
  virtual void AppendChatMessage(std::unique_ptr<ChatMessage> message) = 0;
  // Takes the messages over and empties `messages`; a position past the end
  // appends.
  virtual void InsertChatMessages(
      int64_t position,
      std::vector<std::unique_ptr<ChatMessage>>& messages) = 0;
  // The removed message, now the caller's; null for a position outside.
  virtual std::unique_ptr<ChatMessage> RemoveChatMessage(int64_t position) = 0;
  virtual void RemoveChatMessages(const std::vector<std::string>& ids) = 0;
  virtual void RemoveAllChatMessages() = 0;
  // The new message takes the place of the one under `local_id`.
  virtual void UpdateChatMessage(const std::string& local_id,
                                 std::unique_ptr<ChatMessage> message) = 0;
  virtual void SetHasMoreMessage(bool has_more) = 0;
  virtual void SetEndConvFlag(bool is_end_conv) = 0;
  virtual void SetAgentId(const std::string& agent_id) = 0;
  virtual ChatMessagePosition FindChatMessageById(
      const std::string& local_id) const = 0;
  virtual ChatMessagePosition FindChatMessageByServerId(
      const std::string& server_id) const = 0;
  // Not owned; the manager sets it and clears it before it drops the
  // conversation.
  virtual void SetListener(ChatConversationListener* listener) = 0;
};

class ChatConversationImpl
    : public ChatConversation,
      public ChatMessageListener,
      public std::enable_shared_from_this<ChatConversationImpl> {
 public:
  explicit ChatConversationImpl(std::string conversation_id);
  ~ChatConversationImpl() override;

  ChatConversationImpl(const ChatConversationImpl&) = delete;
  ChatConversationImpl& operator=(const ChatConversationImpl&) = delete;

  // IChatConversation
  const std::string& conversation_id() const override;
  ChatConversationState state() const override;
  bool has_more_message() const override;
  bool is_end_conv() const override;
  IChatMessage* GetLastChatMessage() const override;
  IChatMessage* GetChatMessage(int64_t position) const override;
  uint64_t GetChatMessageCount() const override;
  IChatMessage* FindChatMessage(const std::string& local_id,
                                int64_t* position) const override;
  IChatMessageEntity* FindChatEntityByCustomKey(
      const std::string& local_id,
      const std::string& content_id,
      const std::string& custom_key,
      int64_t* entity_position) const override;
  IChatMessageEntity* GetChatEntity(const std::string& local_id,
                                    int64_t content_position,
                                    int64_t entity_position) const override;

  // ChatConversation
  std::string agent_id() const override;
  void AppendChatMessage(std::unique_ptr<ChatMessage> message) override;
  void InsertChatMessages(
      int64_t position,
      std::vector<std::unique_ptr<ChatMessage>>& messages) override;
  std::unique_ptr<ChatMessage> RemoveChatMessage(int64_t position) override;
  void RemoveChatMessages(const std::vector<std::string>& ids) override;
  void RemoveAllChatMessages() override;
  void UpdateChatMessage(const std::string& local_id,
                         std::unique_ptr<ChatMessage> message) override;
  void SetHasMoreMessage(bool has_more) override;
  void SetEndConvFlag(bool is_end_conv) override;
  void SetAgentId(const std::string& agent_id) override;
  ChatMessagePosition FindChatMessageById(
      const std::string& local_id) const override;
  ChatMessagePosition FindChatMessageByServerId(
      const std::string& server_id) const override;
  void SetListener(ChatConversationListener* listener) override;

  // ChatMessageListener
  void OnEntityInsert(ChatMessage* message,
                      int64_t content_idx,
                      ChatMessageContent* content,
                      int64_t entity_idx,
                      ChatMessageEntity* entity) override;
  void OnReplaceEntityInsert(ChatMessage* message,
                             int64_t content_idx,
                             ChatMessageContent* content,
                             int64_t entity_idx,
                             ChatMessageEntity* entity) override;
  void OnEntityUpdate(ChatMessage* message,
                      int64_t content_idx,
                      ChatMessageContent* content,
                      int64_t entity_idx,
                      ChatMessageEntity* entity,
                      int32_t update_type) override;
  void OnMessageEntityTextUpdate(ChatMessage* message,
                                 int64_t content_idx,
                                 ChatMessageContent* content,
                                 int64_t entity_idx,
                                 int64_t start,
                                 int64_t delete_count,
                                 const std::string& text,
                                 int64_t version,
                                 ChatMessageEntity* entity) override;
  void OnEntityRemove(ChatMessage* message,
                      int64_t content_idx,
                      ChatMessageContent* content,
                      int64_t start,
                      int64_t end) override;
  void OnContentInsert(ChatMessage* message,
                       int64_t content_idx,
                       ChatMessageContent* content) override;
  void OnContentUpdate(ChatMessage* message,
                       int64_t content_idx,
                       ChatMessageContent* content,
                       int32_t update_type) override;
  void OnChatMessageUpdate(ChatMessage* message,
                           ChatMessageUpdateType type) override;
  void OnChatMessageRemoveByStream(
      ChatMessage* message,
      const std::vector<int64_t>& server_indexes) override;

 private:
  using MessageList = std::list<std::unique_ptr<ChatMessage>>;

  // The reporting message's position for a relay; -1 when no listener is
  // set (logged with `event`) or the message is not held.
  int64_t RelayPosition(ChatMessage* message, const char* event) const;
  void HandleMessageMetaDataChange(ChatMessage* message);
  void HandleMessageSecurityFlagChange(ChatMessage* message);
  // The state follows the last message; an emptied conversation is idle.
  void UpdateStateFromLastMessage();
  // An answer whose stream has not opened it yet counts as generating.
  void UpdateConversationState(ChatMessageState message_state,
                               bool awaiting_stream);
  static bool IsAwaitingStream(const IChatMessage& message);
  void AsyncRemoveChatMessages(const std::vector<std::string>& ids);

  std::string conversation_id_;
  std::string agent_id_;
  ChatConversationState state_ = kConvInit;
  MessageList messages_;
  std::unordered_map<std::string, MessageList::iterator> message_index_;
  ChatConversationListener* listener_ = nullptr;
  bool has_more_message_ = false;
  bool is_end_conv_ = false;
};

}  // namespace kevda
