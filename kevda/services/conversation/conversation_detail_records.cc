/*
 * Turns the JSON of a conversation detail reply into the records declared in the header.
 * ParseChatMessageData works down through the speeches to their contents, each level handing its
 * child element to the next parser. A value of the wrong type leaves its field as it was, so
 * callers see the earlier or default value and not an error. Suitability takes a second step:
 * ApplySpeechSuitability copies the parsed values onto the speeches, so it has to follow
 * ParseChatMessageData.
 */
#include "kevda/services/conversation/conversation_detail_records.h"

#include "base/json/json_value.h"

namespace kevda {

namespace {

using base::json::JsonValue;

void ReadString(const JsonValue& object, const char* key, std::string& out) {
  const JsonValue& v = object[key];
  if (v.IsString())
    out = v.AsString();
}

void ReadBool(const JsonValue& object, const char* key, bool& out) {
  const JsonValue& v = object[key];
  if (v.IsBoolean())
    out = v.AsBoolean();
}

template <typename Int>
void ReadInt(const JsonValue& object, const char* key, Int& out) {
  const JsonValue& v = object[key];
  if (v.IsInteger())
    out = static_cast<Int>(v.AsInteger());
}

}  // namespace

bool ParseConversationDetailInfo(const JsonValue& reply,
                                 ConversationDetailInfo& info) {
  ReadString(reply, "agentId", info.agent_id);
  ReadString(reply, "chatModelId", info.chat_model_id);
  const JsonValue& functions = reply["chatModelExtInfo"]["supportFunctions"];
  if (functions.IsArray()) {
    // An empty array empties the list, while a value that is no array keeps what was there.
    info.support_functions.clear();
    for (size_t i = 0; i < functions.Size(); ++i) {
      if (functions[i].IsString())
        info.support_functions.push_back(functions[i].AsString());
    }
  }
  ReadBool(reply, "hasMore", info.has_more);
  ReadBool(reply, "endConv", info.end_conv);
  return true;
}

bool ParseChatMessageData(const JsonValue& element, ChatMessageData& message) {
  ReadString(element, "conversationId", message.conversation_id);
  ReadString(element, "id", message.message_id);
  ReadString(element, "speaker", message.speaker);
  ReadInt(element, "index", message.message_index);
  ReadInt(element, "status", message.status);
  ReadBool(element, "sensitive", message.sensitive);
  const JsonValue& suitable = element["suitable"];
  if (suitable.IsArray()) {
    message.suitable.clear();
    for (size_t i = 0; i < suitable.Size(); ++i) {
      if (suitable[i].IsInteger())
        message.suitable.push_back(suitable[i].AsInteger());
    }
  }
  ReadBool(element, "hideConv", message.hide_conv);
  ReadInt(element, "createTime", message.create_time);
  ReadInt(element, "displayType", message.display_type);
  ReadInt(element, "tipsType", message.tips_type);
  // A present key is stored as JSON text whatever its type; an absent one leaves button_attr
  // alone. IsObject goes first so that Contain is asked of objects only.
  if (element.IsObject() && element.Contain("buttonAttr"))
    message.button_attr = element["buttonAttr"].ToStyledString();
  ParseChatSpeechDataList(element["speechesV2"], message.speeches);
  return true;
}

bool ParseChatSpeechDataList(const JsonValue& value,
                             std::vector<ChatSpeechData>& speeches) {
  // False means the value was no array and speeches is untouched; ParseChatMessageData ignores it,
  // so a message without speeches still parses.
  if (!value.IsArray())
    return false;
  speeches.clear();
  for (size_t i = 0; i < value.Size(); ++i) {
    if (!value[i].IsObject())
      continue;
    ChatSpeechData speech;
    ParseChatSpeechData(value[i], speech);
    speeches.push_back(std::move(speech));
  }
  return true;
}

bool ParseChatSpeechData(const JsonValue& element, ChatSpeechData& speech) {
  ReadString(element, "traceID", speech.trace_id);
  const JsonValue& extra = element["extra"];
  ReadString(extra, "securityTips", speech.security_tips);
  ParseChatSpeechContentDataList(element["content"], speech.contents);
  const JsonValue& replaces = extra["replaces"];
  if (replaces.IsArray()) {
    for (size_t i = 0; i < replaces.Size(); ++i)
      speech.replaces.push_back(replaces[i].ToStyledString());
  }
  return true;
}

bool ParseChatSpeechContentDataList(
    const JsonValue& value,
    std::vector<ChatSpeechContentData>& contents) {
  if (!value.IsArray())
    return false;
  contents.clear();
  for (size_t i = 0; i < value.Size(); ++i) {
    if (!value[i].IsObject())
      continue;
    ChatSpeechContentData content;
    ParseChatSpeechContentData(value[i], content);
    contents.push_back(std::move(content));
  }
  return true;
}

bool ParseChatSpeechContentData(const JsonValue& element,
                                ChatSpeechContentData& content) {
  ReadString(element, "type", content.type);
  // Keeps the entire element as text, type included, so parts with no field of their own can still
  // be read later.
  content.object_json = element.ToStyledString();
  return true;
}

void ApplySpeechSuitability(ChatMessageData& message) {
  // Pairs by position and stops at the shorter list: with three speeches and suitable {1, 0}, the
  // first two get 1 and 0 and the third keeps its value.
  for (size_t i = 0; i < message.speeches.size() && i < message.suitable.size();
       ++i) {
    message.speeches[i].suitable = message.suitable[i];
  }
}

}  // namespace kevda
