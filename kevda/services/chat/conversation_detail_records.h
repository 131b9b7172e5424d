// A page of a conversation's history as the server's detail reply gives it
// and as the local chat database stores it: the conversation-wide values,
// the messages, each message's speeches and each speech's typed elements.
// Plain value records and the readers that fill them from the reply's JSON.
//
// The message record's lists are named here `speeches` (one per content of
// the built message), `contents` (the elements of a speech, one entity
// each) and `replaces` (replace texts); the database side stores them as the
// contents, entities and replace entities of a message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base::json {
class JsonValue;
}  // namespace base::json

namespace kevda {

struct ConversationDetailInfo {
  std::string agent_id;
  std::string chat_model_id;
  std::vector<std::string> support_functions;
  bool has_more = false;
  bool end_conv = false;
};

struct ChatSpeechContentData {
  std::string type;
  std::string object_json;  // the whole element, styled JSON text
};

struct ChatSpeechData {
  std::string trace_id;
  int64_t suitable = 0;  // from the message's list, by position
  std::string security_tips;
  std::vector<ChatSpeechContentData> contents;
  std::vector<std::string> replaces;  // styled JSON text of each element
};

struct ChatMessageData {
  // A message whose reply element has no integer "index".
  static constexpr int64_t kUnknownIndex = -1;

  std::string conversation_id;
  std::string message_id;
  std::string speaker = "ai";
  int64_t message_index = kUnknownIndex;
  int32_t status = 0;
  bool sensitive = false;
  std::vector<int64_t> suitable;
  bool hide_conv = false;
  int64_t create_time = 0;
  int64_t display_type = 0;
  int64_t tips_type = 0;
  std::string button_attr;
  std::vector<ChatSpeechData> speeches;
};

// Readers: a member is taken only when present and of the expected kind;
// anything else leaves the field at its value. Lists read from an array are
// emptied first and keep only elements of the expected kind.
bool ParseConversationDetailInfo(const base::json::JsonValue& reply,
                                 ConversationDetailInfo& info);
bool ParseChatMessageData(const base::json::JsonValue& element,
                          ChatMessageData& message);
// False when `value` is not an array (the speeches are left as they were).
bool ParseChatSpeechDataList(const base::json::JsonValue& value,
                             std::vector<ChatSpeechData>& speeches);
bool ParseChatSpeechData(const base::json::JsonValue& element,
                         ChatSpeechData& speech);
// False when `value` is not an array.
bool ParseChatSpeechContentDataList(
    const base::json::JsonValue& value,
    std::vector<ChatSpeechContentData>& contents);
bool ParseChatSpeechContentData(const base::json::JsonValue& element,
                                ChatSpeechContentData& content);

// Gives every speech the message's suitability at its position; speeches
// beyond the list keep theirs.
void ApplySpeechSuitability(ChatMessageData& message);

}  // namespace kevda
