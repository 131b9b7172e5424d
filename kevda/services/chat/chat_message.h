// One turn of a conversation (a question or an answer): its ids, speaker,
// state, flags, creation time and ordered contents. The message sits between
// its contents and its conversation: every content report is passed on,
// with the content's index, to the message's listener, and the message's
// state and flags follow what its contents report (the state is always the
// last content's).
//
// The application layer reads IChatMessage; the services use ChatMessage.
// The order of the virtual operations is part of the exported interface.
// Not thread-safe: used on kevda's main looper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/chat/mutable_message_content.h"

namespace kevda {

class IChatMessage {
 public:
  IChatMessage();
  IChatMessage(const IChatMessage&);
  IChatMessage& operator=(const IChatMessage&);
  virtual ~IChatMessage();

  virtual const std::string& GetLocalId() const = 0;
  virtual const std::string& GetServerId() const = 0;
  virtual int64_t GetServerIndex() const = 0;
  virtual const std::string& GetPairId() const = 0;
  virtual const std::string& GetServerPairId() const = 0;
  virtual int64_t GetServerPairIndex() const = 0;
  virtual const std::string& GetConversationId() const = 0;
  virtual ChatMessageState GetState() const = 0;
  virtual int64_t GetFlags() const = 0;
  virtual int64_t GetSecurityFlags() const = 0;
  virtual ChatMessageSpeaker GetSpeaker() const = 0;
  virtual uint64_t GetCreateTime() const = 0;
  // -1 names the last content; null (with an error line) when out of range.
  virtual IChatMessageContent* GetContent(int64_t index) const = 0;
  virtual uint64_t GetContentCount() const = 0;
};

class ChatMessage : public IChatMessage {
 public:
  virtual void AppendContent(std::unique_ptr<ChatMessageContent> content) = 0;
  // Appends each in order and empties the list.
  virtual void AppendContents(
      std::vector<std::unique_ptr<ChatMessageContent>>& contents) = 0;
  // (-1, null) when no content has that id.
  virtual std::pair<int64_t, ChatMessageContent*> FindChatMessageContent(
      const std::string& content_id) const = 0;
  // Not owned; the conversation sets itself and clears it before it goes.
  virtual void SetListener(ChatMessageListener* listener) = 0;
  // The setters below report nothing.
  virtual void SetLocalId(const std::string& local_id) = 0;
  virtual void SetServerId(const std::string& server_id) = 0;
  virtual void SetServerIndex(int64_t server_index) = 0;
  virtual void SetPairId(const std::string& pair_id) = 0;
  virtual void SetServerPairId(const std::string& server_pair_id) = 0;
  virtual void SetServerPairIndex(int64_t server_pair_index) = 0;
  virtual void SetConversationId(const std::string& conversation_id) = 0;
  // "ai" or "human"; any other text is logged and ignored.
  virtual void SetSpeaker(const std::string& speaker) = 0;
  virtual void SetCreateTime(uint64_t create_time) = 0;
  virtual void SetFlags(int64_t flags) = 0;
  virtual void SetSecurityFlags(int64_t security_flags) = 0;
};

class ChatMessageImpl : public ChatMessage, public ChatMessageContentListener {
 public:
  // An empty `local_id` is made with MakeLocalId(conversation_id).
  ChatMessageImpl(std::string conversation_id, std::string local_id);
  ~ChatMessageImpl() override;

  ChatMessageImpl(const ChatMessageImpl&) = delete;
  ChatMessageImpl& operator=(const ChatMessageImpl&) = delete;

  // IChatMessage
  const std::string& GetLocalId() const override;
  const std::string& GetServerId() const override;
  int64_t GetServerIndex() const override;
  const std::string& GetPairId() const override;
  const std::string& GetServerPairId() const override;
  int64_t GetServerPairIndex() const override;
  const std::string& GetConversationId() const override;
  ChatMessageState GetState() const override;
  int64_t GetFlags() const override;
  int64_t GetSecurityFlags() const override;
  ChatMessageSpeaker GetSpeaker() const override;
  uint64_t GetCreateTime() const override;
  IChatMessageContent* GetContent(int64_t index) const override;
  uint64_t GetContentCount() const override;

  // ChatMessage
  void AppendContent(std::unique_ptr<ChatMessageContent> content) override;
  void AppendContents(
      std::vector<std::unique_ptr<ChatMessageContent>>& contents) override;
  std::pair<int64_t, ChatMessageContent*> FindChatMessageContent(
      const std::string& content_id) const override;
  void SetListener(ChatMessageListener* listener) override;
  void SetLocalId(const std::string& local_id) override;
  void SetServerId(const std::string& server_id) override;
  void SetServerIndex(int64_t server_index) override;
  void SetPairId(const std::string& pair_id) override;
  void SetServerPairId(const std::string& server_pair_id) override;
  void SetServerPairIndex(int64_t server_pair_index) override;
  void SetConversationId(const std::string& conversation_id) override;
  void SetSpeaker(const std::string& speaker) override;
  void SetCreateTime(uint64_t create_time) override;
  void SetFlags(int64_t flags) override;
  void SetSecurityFlags(int64_t security_flags) override;

  // ChatMessageContentListener
  void OnEntityInsert(ChatMessageContent* content,
                      int64_t entity_idx,
                      ChatMessageEntity* entity) override;
  void OnReplaceEntityInsert(ChatMessageContent* content,
                             int64_t entity_idx,
                             ChatMessageEntity* entity) override;
  void OnEntityUpdate(ChatMessageContent* content,
                      int64_t entity_idx,
                      ChatMessageEntity* entity,
                      int32_t update_type) override;
  void OnMessageEntityTextUpdate(ChatMessageContent* content,
                                 int64_t entity_idx,
                                 int64_t start,
                                 int64_t delete_count,
                                 const std::string& text,
                                 int64_t version,
                                 ChatMessageEntity* entity) override;
  void OnEntityRemove(ChatMessageContent* content,
                      int64_t start,
                      int64_t end) override;
  void OnChatContentUpdate(ChatMessageContent* content,
                           ChatContentUpdateType type) override;
  void OnChatOpen(ChatMessageContent* content,
                  const ChatMetaData& meta) override;
  void OnChatMetaDataReceived(ChatMessageContent* content,
                              const ChatMetaData& meta) override;
  void OnChatMessageRemoveByStream(
      ChatMessageContent* content,
      const std::vector<int64_t>& server_indexes) override;

 private:
  bool CheckContentIdx(int64_t index) const;
  // The reporting content's index; -1 (logged) when it is not this
  // message's.
  int64_t IndexOfReporter(ChatMessageContent* content) const;
  void HandleContentUpdate(int64_t content_idx, ChatMessageContent* content);
  void HandleContentStateChange();
  void HandleContentSecurityFlagsChange(ChatMessageContent* content);
  void ReportMessageUpdate(ChatMessageUpdateType type);

  std::string conversation_id_;
  std::string local_id_;
  std::string server_id_;
  int64_t server_index_ = -1;
  std::string pair_id_;
  std::string server_pair_id_;
  int64_t server_pair_index_ = -1;
  std::vector<std::unique_ptr<ChatMessageContent>> contents_;
  int64_t flags_ = 0;
  int64_t security_flags_ = 0;
  ChatMessageState state_ = ChatMessageState::kInit;
  ChatMessageListener* listener_ = nullptr;
  ChatMessageSpeaker speaker_ = ChatMessageSpeaker::kAi;
  uint64_t create_time_ = 0;
};

// A new message of that conversation; an empty `local_id` is generated.
std::unique_ptr<ChatMessage> MakeChatMessage(const std::string& conversation_id,
                                             const std::string& local_id);

}  // namespace kevda
