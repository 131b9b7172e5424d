// Request and result records of the conversation API client
// (conversation_api_client.h). Fields take the caller's values as they
// stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kevda/services/chat/conversation_detail_records.h"

namespace kevda {

// Plain value structs that group what one request sends or one answer brings; they hold no logic,
// and their strings and vectors own their contents. Numbers start at 0 and success at false, so a
// response that nothing has filled in reads as a failure. The three responses share no base type:
// success, code and err_message are declared again in each.
struct FetcChatMessagesOptions {
  int64_t offset = 0;
  int64_t limit = 0;
  std::string order;
  std::string conversation_id;
  std::string agent_id;
};

struct DeleteMessagesOptions {
  std::string cid;
  std::vector<std::string> msg_ids;
};

struct SetSuitableOptions {
  std::string conversation_id;
  int64_t idx = 0;
  int64_t msg_idx = 0;
  int64_t suitable = 0;
};

struct StopGenerateOptions {
  std::string conversation_id;
};

struct DeleteConversationOptions {
  std::string agent_id;
  std::vector<std::string> conversation_ids;
};

struct AsyncFileParseResource {
  std::string chat_model_id;
  std::string purpose;
  std::string resource_url;
  std::string type;
};

// ConversationBizServiceImpl::AsyncFileParse puts exactly one resource in the list, of type
// "image".
struct AsyncFileParseOptions {
  std::vector<AsyncFileParseResource> resources;
};

struct FetchConversationExtInfoOptions {
  std::string conversation_id;
};

struct ConversationMessagesResponse {
  bool success = false;
  int32_t code = 0;
  std::string err_message;
};

struct FetchConversationMessagesResponse {
  bool success = false;
  int32_t code = 0;
  std::string err_message;
  std::vector<ChatMessageData> messages;
  ConversationDetailInfo info;
};

struct FetchConversationExtInfoResponse {
  bool success = false;
  int32_t code = 0;
  std::string err_message;
  std::string ext_info;
};

}  // namespace kevda
