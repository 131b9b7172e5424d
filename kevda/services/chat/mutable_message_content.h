// The content of a message: its identity, state, flags and the ordered
// entities it shows, with a second list of replace entities. The answer that
// streams into it and every built content (a question, a stored or fetched
// message) are this class. Every change is reported at once to one listener,
// the message that owns the content.
//
// Once sealed, the content refuses edits (logged "message is sealed: "),
// except ForceSetSuitable, ForceReplaceMessageEntityText, SetSecurityFlag,
// SetReplaceData's text edit, SetListener and UnSeal: a finished answer
// still takes the user's like, late security flags and forced replacements.
//
// Offsets into a text entity are bytes of its UTF-8 text. A refused text
// edit is still reported, with version 0. The order of the virtual
// operations is part of the exported interface. Not thread-safe: used on
// kevda's main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kevda/services/chat/chat_message_entity.h"
#include "kevda/services/chat/chat_model_types.h"

namespace kevda {

class IChatMessageContent {
 public:
  IChatMessageContent();
  IChatMessageContent(const IChatMessageContent&);
  IChatMessageContent& operator=(const IChatMessageContent&);
  virtual ~IChatMessageContent();

  virtual const std::string& id() const = 0;
  virtual const std::string& trace_id() const = 0;
  virtual ChatMessageState state() const = 0;
  virtual int64_t flags() const = 0;
  virtual int64_t security_flags() const = 0;
  // Null (with an error line) when out of range.
  virtual IChatMessageEntity* GetEntity(uint64_t index) const = 0;
  // Replace entities are not counted.
  virtual uint64_t EntityCount() const = 0;
  virtual std::vector<IChatMessageEntity*> GetReplaceEntities() const = 0;
  // 1 marks the content liked, -1 disliked, anything else neither.
  virtual void ForceSetSuitable(int64_t suitable) = 0;
  // The first entity that `predicate` accepts; (-1, null) when none does.
  virtual std::pair<int64_t, IChatMessageEntity*> Find(
      std::function<bool(const IChatMessageEntity&)> predicate) const = 0;
};

class ChatMessageContent : public IChatMessageContent {
 public:
  // Walks from the last entity backwards when `reverse` is set.
  virtual std::pair<int64_t, ChatMessageEntity*> FindEntity(
      std::function<bool(const ChatMessageEntity&)> predicate,
      bool reverse) const = 0;
  // Not owned; the message sets itself and clears it before it goes.
  virtual void SetListener(ChatMessageContentListener* listener) = 0;
  virtual void SetConversationId(const std::string& conversation_id) = 0;
  virtual void SetMessageLocalId(const std::string& message_local_id) = 0;
  // Replaces `delete_count` bytes at `start` of a text entity's text, even
  // when sealed.
  virtual void ForceReplaceMessageEntityText(uint64_t entity_idx,
                                             int64_t start,
                                             int64_t delete_count,
                                             const std::string& text) = 0;
};

// What the security part of a meta record sets on a content.
struct ContentSecurityInfo {
  bool end_conv = false;
  bool revoke_qa_pair = false;
  int64_t tips_type = 0;
  // JSON arrays of {"buttonId", "isDisable"}; may be empty.
  std::string button_attr;
  std::string human_button_attr;
};

class MutableMessageContent : public ChatMessageContent {
 public:
  static std::unique_ptr<MutableMessageContent> Create(
      std::string conversation_id);

  // An entity passed in is always consumed: destroyed when refused.
  virtual void Append(std::unique_ptr<ChatMessageEntity> entity) = 0;
  virtual void AppendReplaceEntity(
      std::unique_ptr<ChatMessageEntity> entity) = 0;
  // `index` must name an existing entity; the new one takes its place.
  virtual void InsertEntity(uint64_t index,
                            std::unique_ptr<ChatMessageEntity> entity) = 0;
  virtual void ReplaceEntity(uint64_t index,
                             std::unique_ptr<ChatMessageEntity> entity) = 0;
  virtual void RemoveMessageByStream(
      const std::vector<int64_t>& server_indexes) = 0;
  virtual void UpdateMessageEntityText(uint64_t entity_idx,
                                       int64_t start,
                                       int64_t delete_count,
                                       const std::string& text) = 0;
  // The removed entity, now the caller's; null when refused.
  virtual std::unique_ptr<ChatMessageEntity> RemoveEntity(uint64_t index) = 0;
  virtual void SetFlags(int64_t flags) = 0;
  virtual void RemoveAllEntities() = 0;
  // Seals the content in its final state.
  virtual void Seal(ChatMessageState state) = 0;
  virtual void UnSeal() = 0;
  virtual void Open(const std::string& trace_id,
                    const std::string& server_id,
                    int64_t server_index,
                    const std::string& server_pair_id,
                    int64_t server_pair_index) = 0;
  virtual void SetSpeechType(const std::string& speech_type) = 0;
  virtual void SetTraceId(const std::string& trace_id) = 0;
  virtual void SetContentId(const std::string& content_id) = 0;
  // The first displayable data arrived: kOpened becomes kStreaming.
  virtual void ReceiveFirstDisplayMessage() = 0;
  virtual void ReceiveMetaData(const ChatMetaData& meta) = 0;
  // Security bits are only ever added.
  virtual void SetSecurityFlag(const ContentSecurityInfo& info) = 0;
  // Applies a replace rule through the replace service, when there is one.
  virtual void SetReplaceData(std::string&& replace_json) = 0;
};

class MutableMessageContentImpl : public MutableMessageContent {
 public:
  explicit MutableMessageContentImpl(std::string conversation_id);
  ~MutableMessageContentImpl() override;

  MutableMessageContentImpl(const MutableMessageContentImpl&) = delete;
  MutableMessageContentImpl& operator=(const MutableMessageContentImpl&) =
      delete;

  // IChatMessageContent
  const std::string& id() const override;
  const std::string& trace_id() const override;
  ChatMessageState state() const override;
  int64_t flags() const override;
  int64_t security_flags() const override;
  IChatMessageEntity* GetEntity(uint64_t index) const override;
  uint64_t EntityCount() const override;
  std::vector<IChatMessageEntity*> GetReplaceEntities() const override;
  void ForceSetSuitable(int64_t suitable) override;
  std::pair<int64_t, IChatMessageEntity*> Find(
      std::function<bool(const IChatMessageEntity&)> predicate) const override;

  // ChatMessageContent
  std::pair<int64_t, ChatMessageEntity*> FindEntity(
      std::function<bool(const ChatMessageEntity&)> predicate,
      bool reverse) const override;
  void SetListener(ChatMessageContentListener* listener) override;
  void SetConversationId(const std::string& conversation_id) override;
  void SetMessageLocalId(const std::string& message_local_id) override;
  void ForceReplaceMessageEntityText(uint64_t entity_idx,
                                     int64_t start,
                                     int64_t delete_count,
                                     const std::string& text) override;

  // MutableMessageContent
  void Append(std::unique_ptr<ChatMessageEntity> entity) override;
  void AppendReplaceEntity(std::unique_ptr<ChatMessageEntity> entity) override;
  void InsertEntity(uint64_t index,
                    std::unique_ptr<ChatMessageEntity> entity) override;
  void ReplaceEntity(uint64_t index,
                     std::unique_ptr<ChatMessageEntity> entity) override;
  void RemoveMessageByStream(
      const std::vector<int64_t>& server_indexes) override;
  void UpdateMessageEntityText(uint64_t entity_idx,
                               int64_t start,
                               int64_t delete_count,
                               const std::string& text) override;
  std::unique_ptr<ChatMessageEntity> RemoveEntity(uint64_t index) override;
  void SetFlags(int64_t flags) override;
  void RemoveAllEntities() override;
  void Seal(ChatMessageState state) override;
  void UnSeal() override;
  void Open(const std::string& trace_id,
            const std::string& server_id,
            int64_t server_index,
            const std::string& server_pair_id,
            int64_t server_pair_index) override;
  void SetSpeechType(const std::string& speech_type) override;
  void SetTraceId(const std::string& trace_id) override;
  void SetContentId(const std::string& content_id) override;
  void ReceiveFirstDisplayMessage() override;
  void ReceiveMetaData(const ChatMetaData& meta) override;
  void SetSecurityFlag(const ContentSecurityInfo& info) override;
  void SetReplaceData(std::string&& replace_json) override;

  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& message_local_id() const { return message_local_id_; }
  bool sealed() const { return sealed_; }

 private:
  bool CheckNotSealed() const;
  bool CheckEntityIndex(int64_t index) const;
  // The edit shared by both text operations, on a checked index.
  void EditEntityText(uint64_t entity_idx,
                      int64_t start,
                      int64_t delete_count,
                      const std::string& text);
  void ParseButtonAttributes(const std::string& json);
  void ReportContentUpdate(ChatContentUpdateType type);

  std::string content_id_;
  std::string message_local_id_;
  std::string trace_id_;
  std::string conversation_id_;
  int64_t flags_ = 0;
  int64_t security_flags_ = 0;
  ChatMessageState state_ = ChatMessageState::kInit;
  std::vector<std::unique_ptr<ChatMessageEntity>> entities_;
  std::vector<std::unique_ptr<ChatMessageEntity>> replace_entities_;
  ChatMessageContentListener* listener_ = nullptr;
  bool sealed_ = false;
  std::string speech_type_;
};

}  // namespace kevda
