/*
 * Copies a conversation detail reply from parsed JSON into plain records, working down from
 * message to speeches to typed elements. Each level hands its nested array to a list reader, which
 * builds a fresh record per object element and calls the reader of the next level. The small typed
 * readers at the top let a missing or mistyped member pass without touching the field, so defaults
 * survive. Suitability is the one value not settled on the way down: it is read into the message's
 * list and reaches the speeches only through a separate call after parsing.
 */
#include "kevda/services/chat/conversation_detail_records.h"

#include "base/json/json_value.h"

namespace kevda {

namespace {

using base::json::JsonValue;

// Named apart from the chat stream's readers, which share its fast-build
// batch and read members by other rules.

void ReadDetailString(const JsonValue& object,
                      const char* key,
                      std::string& out) {
  // A missing member needs no check of its own: it comes back as a value that fails the kind test,
  // so `out` keeps what it had.
  const JsonValue& v = object[key];
  if (v.IsString())
    out = v.AsString();
}

void ReadDetailBool(const JsonValue& object, const char* key, bool& out) {
  const JsonValue& v = object[key];
  if (v.IsBoolean())
    out = v.AsBoolean();
}

template <typename Int>
void ReadDetailInt(const JsonValue& object, const char* key, Int& out) {
  const JsonValue& v = object[key];
  // The cast narrows without a range check when `Int` is smaller than the JSON integer: 4294967297
  // read into the 32-bit status becomes 1.
  if (v.IsInteger())
    out = static_cast<Int>(v.AsInteger());
}

}  // namespace

bool ParseConversationDetailInfo(const JsonValue& reply,
                                 ConversationDetailInfo& info) {
  ReadDetailString(reply, "agentId", info.agent_id);
  ReadDetailString(reply, "chatModelId", info.chat_model_id);
  const JsonValue& functions = reply["chatModelExtInfo"]["supportFunctions"];
  // The list is cleared only once an array is found, so a reply without one leaves earlier
  // functions in place.
  if (functions.IsArray()) {
    info.support_functions.clear();
    for (size_t i = 0; i < functions.Size(); ++i) {
      if (functions[i].IsString())
        info.support_functions.push_back(functions[i].AsString());
    }
  }
  ReadDetailBool(reply, "hasMore", info.has_more);
  ReadDetailBool(reply, "endConv", info.end_conv);
  return true;
}

bool ParseChatMessageData(const JsonValue& element, ChatMessageData& message) {
  ReadDetailString(element, "conversationId", message.conversation_id);
  ReadDetailString(element, "id", message.message_id);
  ReadDetailString(element, "speaker", message.speaker);
  ReadDetailInt(element, "index", message.message_index);
  ReadDetailInt(element, "status", message.status);
  ReadDetailBool(element, "sensitive", message.sensitive);
  const JsonValue& suitable = element["suitable"];
  if (suitable.IsArray()) {
    message.suitable.clear();
    for (size_t i = 0; i < suitable.Size(); ++i) {
      if (suitable[i].IsInteger())
        message.suitable.push_back(suitable[i].AsInteger());
    }
  }
  ReadDetailBool(element, "hideConv", message.hide_conv);
  ReadDetailInt(element, "createTime", message.create_time);
  ReadDetailInt(element, "displayType", message.display_type);
  ReadDetailInt(element, "tipsType", message.tips_type);
  // The attribute is kept as text whatever its kind, so presence decides here, not type.
  if (element.IsObject() && element.Contain("buttonAttr"))
    message.button_attr = element["buttonAttr"].ToStyledString();
  // The result is ignored on purpose of the lenient rule: a message without a speech array still
  // parses, and its speeches stay as they were.
  ParseChatSpeechDataList(element["speechesV2"], message.speeches);
  return true;
}

bool ParseChatSpeechDataList(const JsonValue& value,
                             std::vector<ChatSpeechData>& speeches) {
  if (!value.IsArray())
    return false;
  speeches.clear();
  for (size_t i = 0; i < value.Size(); ++i) {
    if (!value[i].IsObject())
      continue;
    // Declared inside the loop so that no member of one speech leaks into the next when the next
    // lacks it.
    ChatSpeechData speech;
    ParseChatSpeechData(value[i], speech);
    speeches.push_back(std::move(speech));
  }
  return true;
}

bool ParseChatSpeechData(const JsonValue& element, ChatSpeechData& speech) {
  ReadDetailString(element, "traceID", speech.trace_id);
  const JsonValue& extra = element["extra"];
  ReadDetailString(extra, "securityTips", speech.security_tips);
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
  ReadDetailString(element, "type", content.type);
  content.object_json = element.ToStyledString();
  return true;
}

void ApplySpeechSuitability(ChatMessageData& message) {
  // The shorter list sets the bound. Run this after both lists are filled; before that there is
  // nothing to pair.
  for (size_t i = 0; i < message.speeches.size() && i < message.suitable.size();
       ++i) {
    message.speeches[i].suitable = message.suitable[i];
  }
}

}  // namespace kevda
