// Chat messages rebuilt from fetched message records (a server page or the
// chat database). The page load decides which records pair up and where the
// messages go; these only turn one record into one finished message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/conversation_detail_records.h"

namespace kevda {

// What the page load knows of a record beyond the record itself.
struct FetchedMessageFields {
  std::string speaker;
  // Empty: BuildChatMessage makes one and writes it back here.
  std::string local_id;
  std::string server_id;
  int64_t server_index = 0;
  int64_t create_time = 0;
  // Local id of the paired message in memory; empty when there is none.
  std::string pair_id;
  std::string server_pair_id;
  int64_t server_pair_index = 0;
  bool sensitive = false;
};

// Never null.
std::unique_ptr<ChatMessage> BuildChatMessage(const ChatMessageData& data,
                                              FetchedMessageFields& fields);

// One sealed content per speech, in speech order.
std::vector<std::unique_ptr<ChatMessageContent>> BuildChatMessageContents(
    const std::string& conversation_id,
    const std::string& local_id,
    const std::string& server_id,
    const std::vector<ChatSpeechData>& speeches);

// Security tips (4) and the disabled buttons named in "buttonAttr".
int64_t GetMessageSecurityFlags(const ChatMessageData& data);

}  // namespace kevda
