/*
 * Checks how fetched records become chat messages, calling the three builder functions directly on
 * hand-made data. The tests cover the security flags, the cut of long server text in the log, the
 * contents made from speeches, and the fields and local ids of a whole message. Several checks
 * count log lines, and the expected local ids depend on a counter per conversation, so the fixture
 * captures the log and resets that counter around each test.
 */
#include "kevda/services/conversation/fetched_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/chat/chat_message_entity.h"
#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/chat/mutable_message_content.h"

namespace kevda {
namespace {

ChatSpeechContentData Item(const std::string& json) {
  ChatSpeechContentData item;
  item.object_json = json;
  return item;
}

// Contents and tips are optional, so a bare Speech("t3", 0) stands for a speech that has nothing
// to show.
ChatSpeechData Speech(const std::string& trace_id,
                      int64_t suitable,
                      std::vector<ChatSpeechContentData> contents = {},
                      const std::string& tips = "") {
  ChatSpeechData speech;
  speech.trace_id = trace_id;
  speech.suitable = suitable;
  speech.contents = std::move(contents);
  speech.security_tips = tips;
  return speech;
}

class FetchedMessagesTest : public ::testing::Test {
 protected:
  // The counter outlives a single test. It is reset before, so that ids start at c1_local_id_0,
  // and again after, so that later tests are not shifted.
  FetchedMessagesTest() { ResetLocalId("c1"); }
  ~FetchedMessagesTest() override { ResetLocalId("c1"); }

  kevda::test::LogCaptureForTest log_;
};

TEST_F(FetchedMessagesTest, SecurityFlagsFromTipsAndButtons) {
  struct Case {
    const char* name;
    int64_t tips_type;
    const char* button_attr;
    int64_t flags;
  };
  // The expected values are sums of bits: tips 4, repeat 8, modify 16, collect 32, share 64. One
  // tip and the share button give 68, and everything together gives 124.
  const Case cases[] = {
      {"tips and one disabled button", 1,
       R"([{"buttonId":"shareButton","isDisable":true},)"
       R"({"buttonId":"repeatButton","isDisable":false}])",
       68},
      {"tips type other than 1", 2,
       R"([{"buttonId":"shareButton",)"
       R"("isDisable":true}])",
       64},
      {"no button attributes", 1, "", 4},
      {"no tips, no attributes", 0, "", 0},
      {"object not wrapped in an array", 0,
       R"({"buttonId":"modifyButton","isDisable":true})", 0},
      {"unknown button does not stop the rest", 0,
       R"([{"buttonId":"copyButton","isDisable":true},)"
       R"({"buttonId":"collectButton","isDisable":true}])",
       32},
      {"same button twice", 0,
       R"([{"buttonId":"modifyButton","isDisable":true},)"
       R"({"buttonId":"modifyButton","isDisable":true}])",
       16},
      {"true then false", 0,
       R"([{"buttonId":"repeatButton","isDisable":true},)"
       R"({"buttonId":"repeatButton","isDisable":false}])",
       8},
      {"ids are case-sensitive", 0,
       R"([{"buttonId":"ShareButton","isDisable":true}])", 0},
      {"every button", 1,
       R"([{"buttonId":"repeatButton","isDisable":true},)"
       R"({"buttonId":"modifyButton","isDisable":true},)"
       R"({"buttonId":"collectButton","isDisable":true},)"
       R"({"buttonId":"shareButton","isDisable":true}])",
       124},
      {"not JSON", 1, "[{", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatMessageData data;
    data.tips_type = c.tips_type;
    data.button_attr = c.button_attr;
    EXPECT_EQ(GetMessageSecurityFlags(data), c.flags);
  }
  // Only copyButton is checked here, but ShareButton with a capital letter is just as unknown and
  // so gives no flag.
  EXPECT_EQ(log_.Count("unknown button id: copyButton"), 1u);
  // Empty, not JSON, and the lone object (which parses, so its code is 0).
  EXPECT_EQ(log_.Count("parse button attr failed, ret = "), 4u);
  // Four cases fail in all: two with empty text, the broken "[{" and the lone object. Only the
  // last has a parse code of 0, so the code alone does not tell that the attributes were usable.
  EXPECT_EQ(log_.Count("parse button attr failed, ret = 0"), 1u);
}

// Button ids and attributes come from the server: a line repeats at most
// the first 256 bytes of either.
TEST_F(FetchedMessagesTest, LongServerButtonTextIsCutInTheLog) {
  // 5001 bytes, far over the limit. The different first letter makes the start of the id
  // recognizable in the log.
  const std::string long_id = "x" + std::string(5000, 'b');
  ChatMessageData data;
  data.button_attr = R"([{"buttonId":")" + long_id + R"(","isDisable":true}])";
  EXPECT_EQ(GetMessageSecurityFlags(data), 0);
  const std::string logs = log_.Text();
  // A run of 300 bytes must not appear anywhere in the log, which rules out the whole id in either
  // line. The checks below then pin the exact cut and the byte count, here "... (5001 bytes)".
  EXPECT_EQ(logs.find(long_id.substr(0, 300)), std::string::npos);
  EXPECT_EQ(log_.Count("unknown button id: " + long_id.substr(0, 256) +
                       "... (" + std::to_string(long_id.size()) + " bytes)"),
            1u);
  EXPECT_EQ(
      log_.Count("button_attr = " + data.button_attr.substr(0, 256) + "... (" +
                 std::to_string(data.button_attr.size()) + " bytes)"),
      1u);
}

TEST_F(FetchedMessagesTest, ContentsFollowTheSpeeches) {
  const std::string text = R"({"type":"text","msg":"hello"})";
  // t1 mixes good and bad items and has tips, t2 has tips alone, t3 has nothing, and t4 has an
  // item that parses but has no entity to turn into.
  const std::vector<ChatSpeechData> speeches = {
      Speech("t1", 1, {Item(text), Item("not json"), Item(text)}, "careful"),
      Speech("t2", -1, {}, "tips only"),
      Speech("t3", 0),
      Speech("t4", 2, {Item(R"({"type":"deleteMsg","msg":"x"})")}),
  };
  auto contents =
      BuildChatMessageContents("c1", "c1_local_id_7", "s9", speeches);
  // Stops the test on a wrong size, because the loop below uses the same index for contents,
  // expect and speeches.
  ASSERT_EQ(contents.size(), 4u);

  struct Expect {
    const char* id;
    int64_t flags;
    uint64_t entities;
  };
  // t1 has flags 1 + 4 = 5 and 3 entities: two texts and the tips, with the broken item gone. t2
  // has 1 + 8 = 9 and the tips alone. t3 and t4 keep only the done flag and no entity.
  const Expect expect[] = {
      {"s9_t1", 5, 3}, {"s9_t2", 9, 1}, {"s9_t3", 1, 0}, {"s9_t4", 1, 0}};
  for (size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(expect[i].id);
    EXPECT_EQ(contents[i]->id(), expect[i].id);
    EXPECT_EQ(contents[i]->trace_id(), speeches[i].trace_id);
    EXPECT_EQ(contents[i]->flags(), expect[i].flags);
    EXPECT_EQ(contents[i]->state(), ChatMessageState::kFinished);
    ASSERT_EQ(contents[i]->EntityCount(), expect[i].entities);
  }
  // The security entity comes after every item of its speech.
  EXPECT_EQ(contents[0]->GetEntity(0)->type(), ChatMessageEntityType::kText);
  EXPECT_EQ(contents[0]->GetEntity(1)->type(), ChatMessageEntityType::kText);
  EXPECT_EQ(contents[0]->GetEntity(2)->type(),
            ChatMessageEntityType::kSecurity);
  EXPECT_EQ(contents[1]->GetEntity(0)->type(),
            ChatMessageEntityType::kSecurity);
  // One for the item that is not JSON and one for the deleteMsg item.
  EXPECT_EQ(log_.Count("convert entity object failed"), 2u);
}

TEST_F(FetchedMessagesTest, MessageTakesTheFieldsAndMakesMissingLocalIds) {
  ChatMessageData data;
  data.conversation_id = "c1";
  data.sensitive = true;
  data.tips_type = 1;
  data.speeches = {Speech("t1", 1), Speech("t2", 0)};

  FetchedMessageFields fields;
  fields.speaker = "ai";
  fields.server_id = "s2";
  fields.server_index = 12;
  fields.create_time = 1700000000;
  fields.pair_id = "q-local";
  fields.server_pair_id = "s1";
  fields.server_pair_index = 11;
  auto message = BuildChatMessage(data, fields);
  ASSERT_TRUE(message);
  // The new id must show both in the caller's fields and in the message, since the caller needs it
  // to pair messages later.
  EXPECT_EQ(fields.local_id, "c1_local_id_0");
  EXPECT_EQ(message->GetLocalId(), "c1_local_id_0");
  EXPECT_EQ(message->GetConversationId(), "c1");
  EXPECT_EQ(message->GetServerId(), "s2");
  EXPECT_EQ(message->GetServerIndex(), 12);
  EXPECT_EQ(message->GetCreateTime(), 1700000000u);
  EXPECT_EQ(message->GetPairId(), "q-local");
  EXPECT_EQ(message->GetServerPairId(), "s1");
  EXPECT_EQ(message->GetServerPairIndex(), 11);
  EXPECT_EQ(message->GetSpeaker(), ChatMessageSpeaker::kAi);
  // Masked, so that other bits in the flags would not matter; the second message below is compared
  // with 0 as a whole.
  EXPECT_EQ(message->GetFlags() & kChatMessageFlagSensitive,
            kChatMessageFlagSensitive);
  EXPECT_EQ(message->GetSecurityFlags() & kSecurityFlagTips, kSecurityFlagTips);
  ASSERT_EQ(message->GetContentCount(), 2u);
  // The second content shows that the server id from the fields reaches the contents, not just the
  // message.
  EXPECT_EQ(message->GetContent(1)->id(), "s2_t2");

  // local_id is left empty again, so this message takes the next number. The record is reused with
  // its sensitive mark and tips switched off.
  FetchedMessageFields next;
  next.speaker = "human";
  data.sensitive = false;
  data.tips_type = 0;
  auto second = BuildChatMessage(data, next);
  EXPECT_EQ(second->GetLocalId(), "c1_local_id_1");
  EXPECT_EQ(second->GetFlags(), 0);
  EXPECT_EQ(second->GetSpeaker(), ChatMessageSpeaker::kHuman);

  FetchedMessageFields given;
  given.local_id = "kept";
  auto third = BuildChatMessage(data, given);
  EXPECT_EQ(third->GetLocalId(), "kept");
  EXPECT_EQ(given.local_id, "kept");
  // No id was spent on the message that brought its own.
  EXPECT_EQ(MakeLocalId("c1"), "c1_local_id_2");
}

}  // namespace
}  // namespace kevda
