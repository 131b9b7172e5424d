// The vocabulary shared by messages, contents and conversations: states,
// speakers, the server ids a content announces, the kinds of update that
// travel upward, the flag bits, and the two listeners through which a
// content reports to its message and a message to its conversation.
//
// Listeners are plain, non-owning pointers; contents and entities travel in
// reports as pointers still owned by the reporter, and texts, records and
// lists by reference, valid only for the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kevda {

class ChatMessage;
class ChatMessageContent;
class ChatMessageEntity;

// The state of a content, and of a message (which copies its last
// content's).
enum class ChatMessageState : int32_t {
  kInit = 0,
  // The stream announced the message's server ids.
  kOpened = 1,
  // Answer data is arriving.
  kStreaming = 2,
  // Ended with an error, or stopped without the user asking.
  kFailed = 3,
  kFinished = 4,
  // Stopped at the user's request.
  kStopped = 5,
};

enum class ChatMessageSpeaker : int32_t {
  kAi = 0,
  kHuman = 1,
};

struct ChatMetaData {
  std::string server_id;
  int64_t server_index = 0;
  std::string server_pair_id;
  int64_t server_pair_index = 0;
};

// What changed in a content, as `OnChatContentUpdate` says.
enum class ChatContentUpdateType : int32_t {
  kFlags = 0,
  kState = 1,
  kSecurityFlags = 2,
};

// What changed in a message, as `OnChatMessageUpdate` says. A message never
// sends 0; a conversation sends it when it replaced a message.
enum class ChatMessageUpdateType : int32_t {
  kState = 1,
  kMetaData = 2,
  kFlags = 3,
  kSecurityFlags = 4,
};

// The message's own flag: one of its contents reported itself sensitive.
inline constexpr int64_t kChatMessageFlagSensitive = 1;

// Content flag bits.
inline constexpr int64_t kContentFlagDone = 1;
inline constexpr int64_t kContentFlagSensitive = 2;
inline constexpr int64_t kContentFlagLike = 4;
inline constexpr int64_t kContentFlagDislike = 8;
// The answer was ended here because it outgrew its bound: it failed for
// good, and taking it up again would only stream into the same bound.
inline constexpr int64_t kContentFlagEndedAtBound = 16;

// Security flag bits; they are only ever ORed in.
inline constexpr int64_t kSecurityFlagEndConversation = 1;
inline constexpr int64_t kSecurityFlagRevokeQAPair = 2;
inline constexpr int64_t kSecurityFlagTips = 4;
inline constexpr int64_t kSecurityFlagRepeatDisabled = 8;
inline constexpr int64_t kSecurityFlagModifyDisabled = 16;
inline constexpr int64_t kSecurityFlagCollectDisabled = 32;
inline constexpr int64_t kSecurityFlagShareDisabled = 64;

// What a content calls on the message that holds it. The order of the
// operations is part of the exported interface.
class ChatMessageContentListener {
 public:
  virtual ~ChatMessageContentListener() = default;

  virtual void OnEntityInsert(ChatMessageContent* content,
                              int64_t entity_idx,
                              ChatMessageEntity* entity) = 0;
  virtual void OnReplaceEntityInsert(ChatMessageContent* content,
                                     int64_t entity_idx,
                                     ChatMessageEntity* entity) = 0;
  virtual void OnEntityUpdate(ChatMessageContent* content,
                              int64_t entity_idx,
                              ChatMessageEntity* entity,
                              int32_t update_type) = 0;
  // `version` is the text's version after the edit; 0 marks a refused edit.
  virtual void OnMessageEntityTextUpdate(ChatMessageContent* content,
                                         int64_t entity_idx,
                                         int64_t start,
                                         int64_t delete_count,
                                         const std::string& text,
                                         int64_t version,
                                         ChatMessageEntity* entity) = 0;
  // Entities [start, end) were removed.
  virtual void OnEntityRemove(ChatMessageContent* content,
                              int64_t start,
                              int64_t end) = 0;
  virtual void OnChatContentUpdate(ChatMessageContent* content,
                                   ChatContentUpdateType type) = 0;
  virtual void OnChatOpen(ChatMessageContent* content,
                          const ChatMetaData& meta) = 0;
  virtual void OnChatMetaDataReceived(ChatMessageContent* content,
                                      const ChatMetaData& meta) = 0;
  // The stream asks to remove the messages of these server indexes.
  virtual void OnChatMessageRemoveByStream(
      ChatMessageContent* content,
      const std::vector<int64_t>& server_indexes) = 0;
};

// What a message calls on its conversation: the content reports completed
// with the content's index, and the message's own changes.
class ChatMessageListener {
 public:
  virtual ~ChatMessageListener() = default;

  virtual void OnEntityInsert(ChatMessage* message,
                              int64_t content_idx,
                              ChatMessageContent* content,
                              int64_t entity_idx,
                              ChatMessageEntity* entity) = 0;
  virtual void OnReplaceEntityInsert(ChatMessage* message,
                                     int64_t content_idx,
                                     ChatMessageContent* content,
                                     int64_t entity_idx,
                                     ChatMessageEntity* entity) = 0;
  virtual void OnEntityUpdate(ChatMessage* message,
                              int64_t content_idx,
                              ChatMessageContent* content,
                              int64_t entity_idx,
                              ChatMessageEntity* entity,
                              int32_t update_type) = 0;
  virtual void OnMessageEntityTextUpdate(ChatMessage* message,
                                         int64_t content_idx,
                                         ChatMessageContent* content,
                                         int64_t entity_idx,
                                         int64_t start,
                                         int64_t delete_count,
                                         const std::string& text,
                                         int64_t version,
                                         ChatMessageEntity* entity) = 0;
  virtual void OnEntityRemove(ChatMessage* message,
                              int64_t content_idx,
                              ChatMessageContent* content,
                              int64_t start,
                              int64_t end) = 0;
  virtual void OnContentInsert(ChatMessage* message,
                               int64_t content_idx,
                               ChatMessageContent* content) = 0;
  // `update_type` is always 0 from a message.
  virtual void OnContentUpdate(ChatMessage* message,
                               int64_t content_idx,
                               ChatMessageContent* content,
                               int32_t update_type) = 0;
  virtual void OnChatMessageUpdate(ChatMessage* message,
                                   ChatMessageUpdateType type) = 0;
  virtual void OnChatMessageRemoveByStream(
      ChatMessage* message,
      const std::vector<int64_t>& server_indexes) = 0;
};

}  // namespace kevda
