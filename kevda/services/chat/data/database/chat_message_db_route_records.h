// What travels with the chat database's data-router requests
// ("dataroute:chat_message:<operation>") and their answers, for the sending
// side (chat_message_db_operation.h) and the handlers alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/services/chat/chat_message_db_records.h"
#include "kevda/services/chat/conversation_detail_records.h"

namespace kevda {

inline constexpr char kRouteInsertChatMessage[] =
    "dataroute:chat_message:insert_chat_message";
inline constexpr char kRouteInsertChatMessageContent[] =
    "dataroute:chat_message:insert_chat_message_content";
inline constexpr char kRouteRemoveChatMessage[] =
    "dataroute:chat_message:remove_chat_message";
inline constexpr char kRouteRemoveChatConversations[] =
    "dataroute:chat_message:remove_chat_conversations";
inline constexpr char kRouteQueryChatMessage[] =
    "dataroute:chat_message:query_chat_message";
inline constexpr char kRouteClearDatabase[] =
    "dataroute:chat_message:clear_database";

// Answer codes: 0 success; 1 to 4 a failed body; 5 no request packet, 6 no
// database, 7 no payload.
enum ChatMessageDBCode : int32_t {
  kChatDBOk = 0,
  kChatDBInsertFailed = 1,
  kChatDBRemoveConversationsFailed = 2,
  kChatDBRemoveOrQueryFailed = 3,
  kChatDBClearFailed = 4,
  kChatDBNoRequest = 5,
  kChatDBNoDatabase = 6,
  kChatDBNoPayload = 7,
};

struct ChatMessageInsertReq {
  std::vector<ChatConversationDBObject> conversations;
  std::vector<ChatMessageDBObject> messages;
  std::vector<ChatMessageContecntDBObject> contents;
  std::vector<ChatMessageEntityDBObject> entities;
};

struct ChatMessageRemoveReq {
  std::string conversation_id;
  std::vector<std::string> message_ids;  // empty: every message
};

struct ChatConversationRemoveReq {
  std::vector<std::string> conversation_ids;
};

struct ChatMessageReq {
  base::variant::Variant data;
};

struct ChatMessageResp {
  int32_t result = 0;
  base::variant::Variant data;
  std::vector<ChatMessageData> chat_message_list;
};

}  // namespace kevda
