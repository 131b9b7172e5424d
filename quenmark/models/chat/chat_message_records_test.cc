/*
 * Checks the conversions from kevda chat objects to the model's plain records, and from
 * ChatOptions to a kevda request. Each row of one table is a lambda that builds its input,
 * converts it and checks the values. The loop at the end then examines the log captured while that
 * row ran: either no error line at all, or exactly one holding the row's text. Two local
 * subclasses supply the unusual inputs, while the other entities are parsed from JSON.
 */
#include "quenmark/models/chat/chat_message_records.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/chat_message_entity.h"
#include "kevda/services/chat/mutable_message_content.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/conversation/conversation_options.h"
#include "quenmark/models/chat/chat_records_for_test.h"

namespace tv::Chat {
namespace {

// A real message whose speaker or state reports a number the chat message
// model never sets itself, as a newer kevda might.
class ReportingMessage : public kevda::ChatMessageImpl {
 public:
  ReportingMessage() : kevda::ChatMessageImpl("conv", "m1") {}
  // The optional is read on every call, so one object can report several numbers in turn. While it
  // is empty the base class answers, which leaves a field that is not under test at its ordinary
  // value.
  kevda::ChatMessageSpeaker GetSpeaker() const override {
    return speaker ? static_cast<kevda::ChatMessageSpeaker>(*speaker)
                   : kevda::ChatMessageImpl::GetSpeaker();
  }
  kevda::ChatMessageState GetState() const override {
    // The cast hands on the raw int without checking it against the enumerators; deciding what an
    // unknown number means is left to the conversion under test.
    return state ? static_cast<kevda::ChatMessageState>(*state)
                 : kevda::ChatMessageImpl::GetState();
  }
  std::optional<int> speaker;
  std::optional<int> state;
};

// An entity that calls itself an image but offers no image view.
class ImageKindWithoutView : public kevda::ChatMessageEntity {
 public:
  ImageKindWithoutView()
      : kevda::ChatMessageEntity(kevda::ChatMessageEntityType::kImage, 0) {}
  base::variant::Variant ToVariant() const override { return {}; }
};

std::unique_ptr<kevda::ChatMessageEntity> EntityFromJson(
    const std::string& json) {
  // The parsed object dies when this function returns, so rows use the entity after its source is
  // gone. The rows assert that the result is not null before they dereference it.
  std::unique_ptr<kevda::BaseEntityObject> object =
      kevda::BaseEntityObject::CreateFromJson(json);
  return kevda::ChatMessageEntity::From(object.get());
}

struct ConversionCase {
  // Passed to SCOPED_TRACE, so a failure inside the shared loop or a lambda names its row.
  const char* name;
  // Converts and checks; the log lines it expects at level 1.
  std::function<void()> run;
  const char* error_line;  // null: the conversion writes no error line
};

TEST(ChatMessageRecordsTest, ConversionsKeepKnownValuesAndDefaultTheRest) {
  // The lambdas capture nothing and build their own inputs, so no row relies on what an earlier
  // one left behind.
  const ConversionCase cases[] = {
      {"speaker 2 is the assistant's side, 1 the human's",
       [] {
         ReportingMessage view;
         Message message;
         view.speaker = 2;
         GetMessageData(view, message);
         EXPECT_EQ(message.speaker, static_cast<int64_t>(Speaker::kAi));
         // The same record is converted again without a reset, so the check after it also shows
         // that an old speaker value is overwritten.
         view.speaker = 1;
         GetMessageData(view, message);
         EXPECT_EQ(message.speaker, static_cast<int64_t>(Speaker::kHuman));
       },
       nullptr},
      {"security word 0x1 carries nothing",
       [] {
         ReportingMessage view;
         // Bit 0 belongs to none of the six flags, so a word with only that bit must leave them
         // all false.
         view.SetSecurityFlags(0x1);
         Message message;
         GetMessageData(view, message);
         const MessageSecurityData& s = message.security_data;
         EXPECT_FALSE(s.revoke_qa_pair || s.end_current_topic ||
                      s.repeat_btn_disable || s.modify_btn_disable ||
                      s.collect_btn_disable || s.share_btn_disable);
       },
       nullptr},
      {"security word 0x7E sets all six, each from its own bit",
       [] {
         ReportingMessage view;
         // 0x7E is 0111 1110 in binary: bits 1 to 6 are set, one for each of the six flags, and
         // bit 0 is clear.
         view.SetSecurityFlags(0x7E);
         Message message;
         GetMessageData(view, message);
         const MessageSecurityData& s = message.security_data;
         EXPECT_TRUE(s.revoke_qa_pair && s.end_current_topic &&
                     s.repeat_btn_disable && s.modify_btn_disable &&
                     s.collect_btn_disable && s.share_btn_disable);
         // A word with all six bits set cannot show that the flags read different bits. 0x2 | 0x40
         // is 0x42, so two flags must be set while others stay clear. It goes into a fresh record,
         // so nothing carries over from the first conversion.
         view.SetSecurityFlags(0x2 | 0x40);
         Message two;
         GetMessageData(view, two);
         EXPECT_TRUE(two.security_data.revoke_qa_pair);
         EXPECT_TRUE(two.security_data.share_btn_disable);
         EXPECT_FALSE(two.security_data.end_current_topic);
         EXPECT_FALSE(two.security_data.collect_btn_disable);
       },
       nullptr},
      {"content flags 0b0110: liked only",
       [] {
         auto view = kevda::MutableMessageContent::Create("conv");
         // 0b0110 is 6: bits 1 and 2 are set, bits 0 and 3 are clear. Bit 1 has no check of its
         // own; of the three flags checked, flag_bit2 alone must be true.
         view->SetFlags(0b0110);
         Content content;
         GetContentData(*view, content);
         EXPECT_FALSE(content.is_eof);
         EXPECT_TRUE(content.flag_bit2);
         EXPECT_FALSE(content.flag_bit3);
       },
       nullptr},
      {"message state 9 becomes finished",
       [] {
         ReportingMessage view;
         view.state = 9;
         Message message;
         // An unknown state still yields a usable record: the value becomes kFinished, and the
         // number itself survives only in the log line.
         GetMessageData(view, message);
         EXPECT_EQ(message.state,
                   static_cast<int64_t>(MessageState::kFinished));
       },
       "GetMessageState unknown state = 9"},
      {"conversation state 3 becomes initial",
       [] { EXPECT_EQ(GetConversationState(3), 0); },
       "GetConversationState unknown state = 3"},
      {"a metadata entity leaves the default record",
       [] {
         // The JSON parses into a real entity, so this row reaches the converter's unknown-type
         // path and not a failed parse. The text type and empty text checked below are what a
         // fresh record starts with.
         auto view = EntityFromJson(R"({"type":"meta"})");
         ASSERT_NE(view, nullptr);
         MessageEntity entity;
         GetEntityData(*view, entity);
         EXPECT_EQ(entity.type, static_cast<int64_t>(EntityType::kText));
         EXPECT_EQ(entity.text_entity.text, "");
       },
       "GetEntityData unknown entity type = 2"},
      {"an image kind without an image view keeps a default image",
       [] {
         ImageKindWithoutView view;
         MessageEntity entity;
         GetEntityData(view, entity);
         // The type is set even though no image view could be had, so readers of the record must
         // accept kImage with an empty url and zero width.
         EXPECT_EQ(entity.type, static_cast<int64_t>(EntityType::kImage));
         EXPECT_EQ(entity.image_entity.url, "");
         EXPECT_EQ(entity.image_entity.width, 0);
       },
       "cast to image entity is nullptr"},
      {"an image entity is copied whole",
       [] {
         // Width and height differ, so swapping the two fields would fail the checks.
         auto view = EntityFromJson(
             R"({"type":"image","url":"https://img/1","width":640,"height":480})");
         ASSERT_NE(view, nullptr);
         MessageEntity entity;
         GetEntityData(*view, entity);
         EXPECT_EQ(entity.type, static_cast<int64_t>(EntityType::kImage));
         EXPECT_EQ(entity.image_entity.url, "https://img/1");
         EXPECT_EQ(entity.image_entity.width, 640);
         EXPECT_EQ(entity.image_entity.height, 480);
       },
       nullptr},
      {"options without headers ask for none",
       [] {
         ChatOptions options;
         options.prompt = "hello";
         kevda::ConversationChatOptions request;
         ToConversationChatOptions(options, request);
         EXPECT_EQ(request.prompt, "hello");
         // Unset header fields must add no key at all; a key with an empty value would fail here.
         EXPECT_TRUE(request.headers.empty());
         EXPECT_EQ(request.display_prompt_type, 0);
       },
       nullptr},
      {"options with both headers ask for exactly those",
       [] {
         ChatOptions options;
         options.external_header.event_input_type = "keyboard";
         options.external_header.event_chat_source = "home";
         options.multimedia.emplace_back();
         options.multimedia[0].width = 64;
         options.multimedia[0].height = 32;
         options.multimedia[0].type = "image";
         options.multimedia[0].url = "https://img/2";
         options.custom_params = {{"from", "test"}};
         kevda::ConversationChatOptions request;
         // The request already holds one entry before the call. The size must still be 1
         // afterwards and the entry must carry the new values, so the conversion has to replace
         // the list and not append to it.
         request.multimedia.emplace_back();
         ToConversationChatOptions(options, request);
         // The whole map is compared, so an extra header fails as surely as a missing one.
         EXPECT_EQ(request.headers,
                   (kevda::StringMap{{"x-event-input-type", "keyboard"},
                                     {"x-event-chat-source", "home"}}));
         ASSERT_EQ(request.multimedia.size(), 1u);
         EXPECT_EQ(request.multimedia[0].width, 64);
         EXPECT_EQ(request.multimedia[0].height, 32);
         // The options entry never sets size, so 0 is expected here beside the copied width and
         // height.
         EXPECT_EQ(request.multimedia[0].size, 0);
         EXPECT_EQ(request.multimedia[0].url, "https://img/2");
         // The custom_params of the options arrive in the request under another name,
         // report_params.
         EXPECT_EQ(request.report_params, (kevda::StringMap{{"from", "test"}}));
       },
       nullptr},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row and before run(), so that the lines of one row are not counted
    // against the next.
    kevda::test::LogCaptureForTest log;
    // A failed ASSERT inside the lambda returns from the lambda only; the log checks below still
    // run for that row.
    c.run();
    // ModelLines keeps only error lines tagged with the chat model's own source, so lines from
    // other sources neither satisfy nor fail a row.
    const std::vector<std::string> errors = test::ModelLines(log.Text(), 'E');
    if (!c.error_line) {
      // The streamed message is evaluated only when the expectation fails, and then errors has a
      // first element.
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    // This must be an ASSERT because errors[0] is read next. It ends the whole test, so later rows
    // do not run after such a failure.
    ASSERT_EQ(errors.size(), 1u);
    // A substring search, because a captured line also carries its level and source in front of
    // the message.
    EXPECT_NE(errors[0].find(c.error_line), std::string::npos) << errors[0];
  }
}

}  // namespace
}  // namespace tv::Chat
