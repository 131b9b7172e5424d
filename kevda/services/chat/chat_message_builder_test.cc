/*
 * Checks that a content builder and a message builder each hand out one finished object and are
 * spent afterwards: setters still chain but change nothing, and a second Build answers null with
 * an error line. Results are read back through getters, while refusals are also counted in the
 * captured log, so the capture has to exist before the calls it counts. Entities and contents go
 * in as named vectors, which lets a test look at the vector again after a refused call.
 */
#include "kevda/services/chat/chat_message_builder.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/text_message_entities.h"

namespace kevda {
namespace {

// An image at index 0 and a text at index 1; the first test relies on this order when it expects
// kText at index 1. The image maker accepts a null object and still gives an entity.
std::vector<std::unique_ptr<ChatMessageEntity>> TwoEntities() {
  std::vector<std::unique_ptr<ChatMessageEntity>> entities;
  entities.push_back(MakeImageMessageEntity(nullptr));
  entities.push_back(TextMessageEntityImpl::Create("question", 0));
  return entities;
}

TEST(ChatMessageContentBuilderTest, BuildsOneFinishedContentOnce) {
  test::LogCaptureForTest log;
  std::unique_ptr<ChatMessageContentBuilder> builder =
      ChatMessageContentBuilderImpl::Create();
  auto entities = TwoEntities();
  ChatMessageContentBuilder* chained = builder->SetConversationId("conv")
                                           ->SetMessageLocalId("m1")
                                           ->SetContentId("ct")
                                           ->SetTraceId("tr")
                                           ->SetMessageEntities(entities)
                                           ->SetFlags(kContentFlagDone)
                                           ->SetReplaceData({});
  EXPECT_EQ(chained, builder.get());
  // SetReplaceData was called with an empty value, and the count of 0 shows that empty data is not
  // processed.
  EXPECT_EQ(log.Count("SetReplaceData processing"), 0u);
  EXPECT_EQ(log.Count("SetMessageEntities entities size: 2"), 1u);

  std::unique_ptr<ChatMessageContent> content = builder->Build();
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->state(), ChatMessageState::kFinished);
  EXPECT_EQ(content->id(), "ct");
  EXPECT_EQ(content->trace_id(), "tr");
  EXPECT_EQ(content->flags(), kContentFlagDone);
  ASSERT_EQ(content->EntityCount(), 2u);
  EXPECT_EQ(content->GetEntity(1)->type(), ChatMessageEntityType::kText);
  // The conversation id and the message's local id are read through the concrete class, hence the
  // cast. The pointer is borrowed; content stays the owner.
  auto* mutable_content =
      dynamic_cast<MutableMessageContentImpl*>(content.get());
  ASSERT_NE(mutable_content, nullptr);
  EXPECT_EQ(mutable_content->conversation_id(), "conv");
  EXPECT_EQ(mutable_content->message_local_id(), "m1");

  // After Build: setters change nothing and chain, Build answers null.
  auto more = TwoEntities();
  EXPECT_EQ(builder->SetFlags(0)->SetMessageEntities(more)->SetContentId("x"),
            builder.get());
  // A refused SetMessageEntities must leave the caller's vector alone. Had the builder moved the
  // entities out before noticing that it was spent, more[0] would be null here.
  EXPECT_EQ(more.size(), 2u);
  EXPECT_NE(more[0], nullptr);
  EXPECT_EQ(builder->Build(), nullptr);
  EXPECT_EQ(log.Count("Build() can 't be called more than once"), 1u);
  // The late SetFlags(0) and SetContentId("x") must not reach the content that was already handed
  // out.
  EXPECT_EQ(content->flags(), kContentFlagDone);
  EXPECT_EQ(content->id(), "ct");
}

TEST(ChatMessageBuilderTest, BuildsOneMessageOnce) {
  test::LogCaptureForTest log;
  // The empty local id below makes the message generate one from its conversation id. Without the
  // reset the number would depend on earlier ids made for "built-conv" in this process.
  ResetLocalId("built-conv");
  std::unique_ptr<ChatMessageBuilder> builder =
      ChatMessageBuilderImpl::Create("built-conv", "");
  std::vector<std::unique_ptr<ChatMessageContent>> contents;
  contents.push_back(ChatMessageContentBuilderImpl::Create()->Build());
  contents.push_back(ChatMessageContentBuilderImpl::Create()->Build());
  builder->SetMessageContents(contents)
      ->SetServerId("s2")
      ->SetServerIndex(2)
      ->SetPairId("p")
      ->SetServerPairId("s1")
      ->SetServerPairIndex(1)
      ->SetCreateTime(1700000000)
      ->SetSpeaker("human")
      ->SetFlags(1)
      ->SetSecurityFlags(6);
  std::unique_ptr<ChatMessage> message = builder->Build();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetLocalId(), "built-conv_local_id_0");
  EXPECT_EQ(message->GetContentCount(), 2u);
  // No setter above gives a state; it comes from the contents, which are finished once built.
  EXPECT_EQ(message->GetState(), ChatMessageState::kFinished);
  EXPECT_EQ(message->GetServerId(), "s2");
  EXPECT_EQ(message->GetServerIndex(), 2);
  EXPECT_EQ(message->GetPairId(), "p");
  EXPECT_EQ(message->GetServerPairId(), "s1");
  EXPECT_EQ(message->GetServerPairIndex(), 1);
  EXPECT_EQ(message->GetCreateTime(), 1700000000u);
  EXPECT_EQ(message->GetSpeaker(), ChatMessageSpeaker::kHuman);
  EXPECT_EQ(message->GetFlags(), 1);
  EXPECT_EQ(message->GetSecurityFlags(), 6);

  EXPECT_EQ(builder->SetServerId("late")->SetSpeaker("ai"), builder.get());
  EXPECT_EQ(message->GetServerId(), "s2");
  EXPECT_EQ(message->GetSpeaker(), ChatMessageSpeaker::kHuman);
  EXPECT_EQ(builder->Build(), nullptr);
  EXPECT_EQ(log.Count("Build() can 't be called more than once"), 1u);

  // The message's own checks apply while building.
  auto odd =
      ChatMessageBuilderImpl::Create("conv", "m")->SetSpeaker("robot")->Build();
  // "robot" is neither "human" nor "ai", so the message keeps the speaker it started with, kAi,
  // and Build still succeeds.
  EXPECT_EQ(odd->GetSpeaker(), ChatMessageSpeaker::kAi);
  EXPECT_EQ(log.Count("unsupported speaker = robot"), 1u);
}

}  // namespace
}  // namespace kevda
