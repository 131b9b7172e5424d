// The conversation services' door to the stored messages and conversations:
// each call becomes one request of the chat database operation object, and
// its answer what the caller expects. Stateless; used on kevda's main looper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/conversation/conversation_api_records.h"

namespace kevda {

struct InsertMessagesContentOptions {
  std::string conversation_id;
  std::string message_id;
  int64_t content_index = 0;
  std::string content_id;
  std::string trace_id;
  int64_t suitable = 0;
};

struct QueryChatMessageOptions {
  int64_t offset = 0;  // message-index bound, 0 for none
  int64_t limit = 0;
};

class ChatMessageRepository
    : public std::enable_shared_from_this<ChatMessageRepository> {
 public:
  // Process-wide; released when the base library ends its singleton scope.
  static ChatMessageRepository* GetInstance();

  // Writes one content row; a stored row's security tips are kept.
  void InsertMessagesContent(const InsertMessagesContentOptions& options,
                             std::function<void(bool)> callback);
  // Writes the messages with their contents and entities; the result is not
  // reported.
  void InsertMessagesOfConversation(
      const std::vector<ChatMessageData>& messages);
  void QueryMessagesOfConversation(
      const std::string& conversation_id,
      const QueryChatMessageOptions& options,
      std::function<void(FetchConversationMessagesResponse)> callback);
  void RemoveAllMessagesOfConversation(const std::string& conversation_id,
                                       std::function<void(bool)> callback);
  void RemoveMessagesOfConversation(const std::string& conversation_id,
                                    const std::vector<std::string>& message_ids,
                                    std::function<void(bool)> callback);
};

class ChatConversationRepository
    : public std::enable_shared_from_this<ChatConversationRepository> {
 public:
  static ChatConversationRepository* GetInstance();

  // Removes each conversation with all its stored rows.
  void DeleteConversation(const std::vector<std::string>& conversation_ids,
                          std::function<void(bool)> callback);
};

}  // namespace kevda
