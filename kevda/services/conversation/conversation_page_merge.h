// How one page of fetched records reaches the in-memory conversation: the
// messages the server no longer has go, those in memory are refreshed or
// rebuilt, the missing question and answer pairs are built and inserted in
// server-index order. A page is read newest first, each answer directly
// before its question. Main looper only: the conversations are not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/conversation_detail_records.h"
#include "kevda/services/conversation/conversation_data_biz_service.h"

namespace kevda {

// Drops the last question and answer when the answer failed before the
// server gave it an id.
void RemoveInvalidMessagesInMemory(const std::string& conversation_id);

// Server ids of the messages in memory that lie inside the server-index
// window the page covers but are missing from it.
std::vector<std::string> FindObsoleteMessages(
    const LoadConversationOptions& options,
    const std::vector<ChatMessageData>& page);

void RemoveMessagesInMemory(const std::string& conversation_id,
                            const std::vector<std::string>& server_ids);

// Refreshes the page's messages already in memory and appends the missing
// ones to `new_messages`, oldest first. A page that stops being in answer
// and question pairs is applied up to the first bad pair.
void GenerateChatMessages(
    const std::string& conversation_id,
    const std::vector<ChatMessageData>& page,
    std::vector<std::unique_ptr<ChatMessage>>& new_messages);

// Hands the messages to the conversation in runs of consecutive server
// indexes, each before the first message with a greater index. Whatever is
// left in `new_messages` (the conversation is gone) stays the caller's.
void InsertMessagesToMemoryCache(
    const std::string& conversation_id,
    std::vector<std::unique_ptr<ChatMessage>>& new_messages);

// Whether `data` has the server index of its conversation's last message.
bool IsLastMessageDataInMemory(const ChatMessageData& data);

}  // namespace kevda
