/*
 * Checks the detail readers on small JSON literals, covering members that are absent, of the wrong
 * kind or nested, and the pairing of suitability with speeches. Literals go through one parsing
 * helper, and stored JSON text is compared with the same value parsed and styled again, so the
 * expectations do not depend on the exact layout of styled text.
 */
#include "kevda/services/chat/conversation_detail_records.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/json/json_value.h"

namespace kevda {
namespace conversation_detail_records_test {
namespace {

base::json::JsonValue Json(const std::string& text) {
  base::json::JsonValue value;
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion cannot be used in a function
  // that returns a value; a bad literal is reported with its text and the test goes on.
  EXPECT_EQ(value.ParseFromJson(text, text.size()), 0) << text;
  return value;
}

// Table-driven: each case pairs a JSON message with a check of the record read from it. Every case
// starts from a new record, so a field the JSON does not set must show its default.
TEST(ConversationDetailRecordsTest, MessageMembersOfTheWrongKindKeepDefaults) {
  struct Case {
    const char* json;
    std::function<void(const ChatMessageData&)> check;
  } cases[] = {
      {R"({})",
       [](const ChatMessageData& m) {
         EXPECT_EQ(m.speaker, "ai");
         EXPECT_EQ(m.message_index, ChatMessageData::kUnknownIndex);
         EXPECT_EQ(m.button_attr, "");
         EXPECT_TRUE(m.speeches.empty());
       }},
      {R"({"speaker": 5, "index": "7", "status": true})",
       [](const ChatMessageData& m) {
         // None of the three members has the expected kind: a number for the speaker, a string for
         // the index and a boolean for the status, which does not count as an integer.
         EXPECT_EQ(m.speaker, "ai");
         EXPECT_EQ(m.message_index, -1);
         EXPECT_EQ(m.status, 0);
       }},
      {R"({"status": 4294967297, "index": 12, "speaker": "human",
           "id": "m1", "conversationId": "c1", "sensitive": true,
           "hideConv": true, "createTime": 99, "displayType": 2,
           "tipsType": 3})",
       [](const ChatMessageData& m) {
         // 4294967297 is 2^32 + 1, so narrowing to 32 bits leaves 1.
         EXPECT_EQ(m.status, 1);
         EXPECT_EQ(m.message_index, 12);
         EXPECT_EQ(m.speaker, "human");
         EXPECT_EQ(m.message_id, "m1");
         EXPECT_EQ(m.conversation_id, "c1");
         EXPECT_TRUE(m.sensitive);
         EXPECT_TRUE(m.hide_conv);
         EXPECT_EQ(m.create_time, 99);
         EXPECT_EQ(m.display_type, 2);
         EXPECT_EQ(m.tips_type, 3);
       }},
      {R"({"buttonAttr": {"a": 1}})",
       [](const ChatMessageData& m) {
         EXPECT_EQ(m.button_attr, Json(R"({"a": 1})").ToStyledString());
       }},
      {R"({"speechesV2": ["text", {"traceID": "t"}]})",
       [](const ChatMessageData& m) {
         // The bare string is skipped, leaving the one object. The fatal assertion guards the
         // indexing below and leaves only this lambda, so the remaining cases still run.
         ASSERT_EQ(m.speeches.size(), 1u);
         EXPECT_EQ(m.speeches[0].trace_id, "t");
       }},
      {R"({"speechesV2": {}})",
       [](const ChatMessageData& m) { EXPECT_TRUE(m.speeches.empty()); }},
  };
  for (const auto& c : cases) {
    // Adds the case's JSON to any failure message, since the checks themselves do not say which
    // case they belong to.
    SCOPED_TRACE(c.json);
    ChatMessageData message;
    EXPECT_TRUE(ParseChatMessageData(Json(c.json), message));
    c.check(message);
  }
}

TEST(ConversationDetailRecordsTest, SpeechesTakeSuitabilityByPosition) {
  ChatMessageData message;
  ParseChatMessageData(Json(R"({
    "suitable": [1, "x", -1],
    "speechesV2": [
      {"traceID": "a", "extra": {"securityTips": "careful",
                                  "replaces": [{"id": "r"}, "plain"]},
       "content": [{"type": "text", "text": "hi"}, 3, {"type": "image"}]},
      {"traceID": "b"},
      {"traceID": "c", "extra": {"replaces": null}}
    ]})"),
                       message);
  // The string is dropped and the list closes up, so -1 moves from third place to second and goes
  // to speech "b".
  EXPECT_EQ(message.suitable, (std::vector<int64_t>{1, -1}));
  ApplySpeechSuitability(message);
  ASSERT_EQ(message.speeches.size(), 3u);
  EXPECT_EQ(message.speeches[0].suitable, 1);
  EXPECT_EQ(message.speeches[1].suitable, -1);
  // The list has only two values for three speeches, so the last keeps its default of 0.
  EXPECT_EQ(message.speeches[2].suitable, 0);
  const ChatSpeechData& first = message.speeches[0];
  EXPECT_EQ(first.security_tips, "careful");
  ASSERT_EQ(first.replaces.size(), 2u);
  EXPECT_EQ(first.replaces[0], Json(R"({"id": "r"})").ToStyledString());
  // The number 3 is not an object and is skipped, which puts the image element at position 1.
  ASSERT_EQ(first.contents.size(), 2u);
  EXPECT_EQ(first.contents[0].type, "text");
  EXPECT_EQ(first.contents[0].object_json,
            Json(R"({"type": "text", "text": "hi"})").ToStyledString());
  EXPECT_EQ(first.contents[1].type, "image");
  // A null "replaces" is not an array and adds nothing.
  EXPECT_TRUE(message.speeches[2].replaces.empty());
}

TEST(ConversationDetailRecordsTest, DetailInfoReadsNestedFunctions) {
  ConversationDetailInfo info;
  EXPECT_TRUE(ParseConversationDetailInfo(Json(R"({"agentId": "ag",
      "chatModelId": "cm", "hasMore": true, "endConv": false,
      "chatModelExtInfo": {"supportFunctions": ["a", 1]}})"),
                                          info));
  EXPECT_EQ(info.agent_id, "ag");
  EXPECT_EQ(info.chat_model_id, "cm");
  EXPECT_TRUE(info.has_more);
  EXPECT_EQ(info.support_functions, std::vector<std::string>{"a"});
  ConversationDetailInfo bare;
  ParseConversationDetailInfo(Json(R"({"chatModelExtInfo": {}})"), bare);
  EXPECT_TRUE(bare.support_functions.empty());
  // Starts with one speech so that a refused value can be told from an accepted one: both calls
  // return false and the speech is still there.
  std::vector<ChatSpeechData> speeches(1);
  EXPECT_FALSE(ParseChatSpeechDataList(Json("null"), speeches));
  EXPECT_FALSE(ParseChatSpeechDataList(Json("{}"), speeches));
  EXPECT_EQ(speeches.size(), 1u);
}

}  // namespace
}  // namespace conversation_detail_records_test
}  // namespace kevda
