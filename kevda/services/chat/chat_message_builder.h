// One-shot builders for messages that do not stream (a question just asked,
// a message rebuilt from stored or fetched data). Setters chain; Build hands
// the object out once, and afterwards every setter does nothing and Build
// answers null with an error line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/mutable_message_content.h"

namespace kevda {

// Setters return the builder itself as a plain, non-owning pointer. Create()->SetFlags(1)->Build()
// works in one expression because the temporary owner lives to its end; keeping the pointer a
// setter returned, without keeping the owner from Create, leaves it dangling.
class ChatMessageContentBuilder {
 public:
  // Virtual because Create returns the implementation through a pointer to this interface, which
  // deletes it.
  virtual ~ChatMessageContentBuilder() = default;

  // The content's ids are given separately from the message's. Neither builder compares them, so
  // the caller must pass matching values to both.
  virtual ChatMessageContentBuilder* SetMessageLocalId(
      const std::string& message_local_id) = 0;
  // Moves each entity out of the list, in order.
  virtual ChatMessageContentBuilder* SetMessageEntities(
      std::vector<std::unique_ptr<ChatMessageEntity>>& entities) = 0;
  virtual ChatMessageContentBuilder* SetConversationId(
      const std::string& conversation_id) = 0;
  virtual ChatMessageContentBuilder* SetContentId(
      const std::string& content_id) = 0;
  virtual ChatMessageContentBuilder* SetTraceId(
      const std::string& trace_id) = 0;
  virtual ChatMessageContentBuilder* SetFlags(int64_t flags) = 0;
  // Each replace rule, in order, through the content's SetReplaceData.
  virtual ChatMessageContentBuilder* SetReplaceData(
      const std::vector<std::string>& replace_data) = 0;
  // The content, sealed kFinished.
  virtual std::unique_ptr<ChatMessageContent> Build() = 0;
};

class ChatMessageContentBuilderImpl : public ChatMessageContentBuilder {
 public:
  static std::unique_ptr<ChatMessageContentBuilder> Create();

  // Public because Create goes through std::make_unique, which cannot reach a private constructor.
  ChatMessageContentBuilderImpl();
  ~ChatMessageContentBuilderImpl() override;

  ChatMessageContentBuilder* SetMessageLocalId(
      const std::string& message_local_id) override;
  ChatMessageContentBuilder* SetMessageEntities(
      std::vector<std::unique_ptr<ChatMessageEntity>>& entities) override;
  ChatMessageContentBuilder* SetConversationId(
      const std::string& conversation_id) override;
  ChatMessageContentBuilder* SetContentId(
      const std::string& content_id) override;
  ChatMessageContentBuilder* SetTraceId(const std::string& trace_id) override;
  ChatMessageContentBuilder* SetFlags(int64_t flags) override;
  ChatMessageContentBuilder* SetReplaceData(
      const std::vector<std::string>& replace_data) override;
  std::unique_ptr<ChatMessageContent> Build() override;

 private:
  // Held as the mutable type, which the setters and the sealing work on; Build gives it out as the
  // ChatMessageContent base. If Build is never called, the content is destroyed with the builder.
  std::unique_ptr<MutableMessageContent> content_;
};

// Follows the same chaining and ownership rules as the content builder. There is no setter for the
// local id: it is fixed when the builder is created.
class ChatMessageBuilder {
 public:
  virtual ~ChatMessageBuilder() = default;

  // Moves each content out of the list, in order.
  virtual ChatMessageBuilder* SetMessageContents(
      std::vector<std::unique_ptr<ChatMessageContent>>& contents) = 0;
  virtual ChatMessageBuilder* SetServerId(const std::string& server_id) = 0;
  // Left unset, the index stays at the message's initial -1, as does the server pair index.
  virtual ChatMessageBuilder* SetServerIndex(int64_t server_index) = 0;
  virtual ChatMessageBuilder* SetPairId(const std::string& pair_id) = 0;
  virtual ChatMessageBuilder* SetServerPairId(
      const std::string& server_pair_id) = 0;
  virtual ChatMessageBuilder* SetServerPairIndex(int64_t server_pair_index) = 0;
  virtual ChatMessageBuilder* SetConversationId(
      const std::string& conversation_id) = 0;
  // Stays 0 unless set; Build does not fill in the current time.
  virtual ChatMessageBuilder* SetCreateTime(uint64_t create_time) = 0;
  // "ai" or "human".
  virtual ChatMessageBuilder* SetSpeaker(const std::string& speaker) = 0;
  virtual ChatMessageBuilder* SetFlags(int64_t flags) = 0;
  // Kept by the message in a field of its own, apart from the value given to SetFlags.
  virtual ChatMessageBuilder* SetSecurityFlags(int64_t security_flags) = 0;
  // Passes ownership to the caller. No listener has been set by the builder, so whoever takes the
  // message has to attach one to receive its reports.
  virtual std::unique_ptr<ChatMessage> Build() = 0;
};

class ChatMessageBuilderImpl : public ChatMessageBuilder {
 public:
  // An empty `local_id` is generated from the conversation id.
  static std::unique_ptr<ChatMessageBuilder> Create(
      const std::string& conversation_id,
      const std::string& local_id);

  // Both ids go straight to MakeChatMessage, so the message and its local id exist before the
  // first setter runs.
  ChatMessageBuilderImpl(const std::string& conversation_id,
                         const std::string& local_id);
  ~ChatMessageBuilderImpl() override;

  ChatMessageBuilder* SetMessageContents(
      std::vector<std::unique_ptr<ChatMessageContent>>& contents) override;
  ChatMessageBuilder* SetServerId(const std::string& server_id) override;
  ChatMessageBuilder* SetServerIndex(int64_t server_index) override;
  ChatMessageBuilder* SetPairId(const std::string& pair_id) override;
  ChatMessageBuilder* SetServerPairId(
      const std::string& server_pair_id) override;
  ChatMessageBuilder* SetServerPairIndex(int64_t server_pair_index) override;
  ChatMessageBuilder* SetConversationId(
      const std::string& conversation_id) override;
  ChatMessageBuilder* SetCreateTime(uint64_t create_time) override;
  ChatMessageBuilder* SetSpeaker(const std::string& speaker) override;
  ChatMessageBuilder* SetFlags(int64_t flags) override;
  ChatMessageBuilder* SetSecurityFlags(int64_t security_flags) override;
  std::unique_ptr<ChatMessage> Build() override;

 private:
  // Non-null from construction until Build moves it out; every setter tests it first.
  std::unique_ptr<ChatMessage> message_;
};

}  // namespace kevda
