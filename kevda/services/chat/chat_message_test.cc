/*
 * Drives a message through its contents and checks what the message keeps and what its listener
 * hears. A test appends contents, changes them through kept raw pointers, and the message turns
 * their reports into its own state, flags, ids and listener calls. The recording listener notes
 * calls as short texts, where "c1" is the content's index; Take returns the notes so far and
 * empties the list, so it is also used to drop the calls of the setup. In these tests
 * MessageUpdate 1 goes with the state, 2 with server ids, 3 with the sensitive flag and 4 with
 * security flags.
 */
#include "kevda/services/chat/chat_message.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/services/chat/chat_message_builder.h"
#include "kevda/services/chat/chat_recorders_for_test.h"
#include "kevda/services/chat/text_message_entities.h"

namespace kevda {
namespace {

using Calls = std::vector<std::string>;

std::unique_ptr<MutableMessageContent> ContentWithId(const std::string& id) {
  auto content = MutableMessageContent::Create("conv");
  content->SetContentId(id);
  return content;
}

// Sealed before any message owns it, so no report reaches a message and the state has to be picked
// up while the content is appended.
std::unique_ptr<ChatMessageContent> FinishedContent() {
  auto content = MutableMessageContent::Create("conv");
  content->Seal(ChatMessageState::kFinished);
  return content;
}

class ChatMessageTest : public ::testing::Test {
 protected:
  ChatMessageTest() : message_(MakeChatMessage("conv", "m1")) {}

  // Appends a content and keeps a pointer to it.
  MutableMessageContent* Add(std::unique_ptr<MutableMessageContent> content) {
    // Taken before the move empties the unique_ptr. It stays usable as long as the message keeps
    // the content.
    MutableMessageContent* raw = content.get();
    message_->AppendContent(std::move(content));
    return raw;
  }

  // Members are destroyed in reverse order, so the message goes first, while the listener it may
  // point to and the log capture still exist. Keep message_ last.
  test::LogCaptureForTest log_;
  test::RecordingMessageListener listener_;
  std::unique_ptr<ChatMessage> message_;
};

TEST_F(ChatMessageTest, StartsWithDefaultsAndKeepsAGivenLocalId) {
  EXPECT_EQ(message_->GetLocalId(), "m1");
  EXPECT_EQ(message_->GetConversationId(), "conv");
  EXPECT_EQ(message_->GetServerId(), "");
  // An index that nobody has set is -1, so it can't be mistaken for position 0.
  EXPECT_EQ(message_->GetServerIndex(), -1);
  EXPECT_EQ(message_->GetPairId(), "");
  EXPECT_EQ(message_->GetServerPairId(), "");
  EXPECT_EQ(message_->GetServerPairIndex(), -1);
  EXPECT_EQ(message_->GetState(), ChatMessageState::kInit);
  EXPECT_EQ(message_->GetFlags(), 0);
  EXPECT_EQ(message_->GetSecurityFlags(), 0);
  EXPECT_EQ(message_->GetSpeaker(), ChatMessageSpeaker::kAi);
  // No time was given, yet the message has one from the start.
  EXPECT_GT(message_->GetCreateTime(), 0u);
  EXPECT_EQ(message_->GetContentCount(), 0u);
}

TEST_F(ChatMessageTest, EmptyLocalIdsCountPerConversation) {
  // The conversation id is the counter's prefix, so the reset makes the two generated ids start at
  // 0.
  ResetLocalId("gen-conv");
  auto first = MakeChatMessage("gen-conv", "");
  auto second = MakeChatMessage("gen-conv", "");
  EXPECT_EQ(first->GetLocalId(), "gen-conv_local_id_0");
  EXPECT_EQ(second->GetLocalId(), "gen-conv_local_id_1");
}

TEST_F(ChatMessageTest, GetContentTakesMinusOneForTheLast) {
  // An empty message has no last content, so -1 is refused with the same log line as a position
  // out of range.
  EXPECT_EQ(message_->GetContent(-1), nullptr);
  EXPECT_EQ(log_.Count("idx out of range: position = -1, size = 0, id m1, "
                       "server_id = "),
            1u);
  for (const char* id : {"a", "b", "c"})
    Add(ContentWithId(id));
  EXPECT_EQ(message_->GetContent(-1)->id(), "c");
  EXPECT_EQ(message_->GetContent(0)->id(), "a");
  // With three contents the accepted positions are -1 to 2. Only -1 counts from the end; -2 is not
  // the second last.
  EXPECT_EQ(message_->GetContent(3), nullptr);
  EXPECT_EQ(message_->GetContent(-2), nullptr);
  // The first half of the result is the content's index, or -1 when no content has the id.
  EXPECT_EQ(message_->FindChatMessageContent("b").first, 1);
  EXPECT_EQ(message_->FindChatMessageContent("z").first, -1);
  EXPECT_EQ(log_.Count("FindChatMessageContent content not found, content_id "
                       "= z"),
            1u);
}

TEST_F(ChatMessageTest, AppendingAFinishedContentFollowsItsState) {
  // No listener is set here, and the state still follows: appending updates it directly, unlike
  // the later reports of a content.
  message_->AppendContent(FinishedContent());
  EXPECT_EQ(message_->GetState(), ChatMessageState::kFinished);

  auto reported = MakeChatMessage("conv", "m2");
  reported->SetListener(&listener_);
  reported->AppendContent(FinishedContent());
  // The state change is told before the insert, so at MessageUpdate 1 the listener has not yet
  // heard of content c0.
  EXPECT_EQ(listener_.Take(), (Calls{"MessageUpdate 1", "ContentInsert c0"}));

  reported->AppendContent(nullptr);
  EXPECT_EQ(log_.Count("AppendContent content is nullptr"), 1u);
  EXPECT_EQ(reported->GetContentCount(), 1u);
}

// The message's state is always its last content's, whoever reports.
TEST_F(ChatMessageTest, StateFollowsTheLastContent) {
  message_->SetListener(&listener_);
  MutableMessageContent* first = Add(ContentWithId("a"));
  MutableMessageContent* second = Add(ContentWithId("b"));
  listener_.Take();
  second->Open("t", "s", 1, "p", 0);
  EXPECT_EQ(message_->GetState(), ChatMessageState::kOpened);
  listener_.Take();
  // The first content's state report reads the second content.
  first->Seal(ChatMessageState::kFailed);
  EXPECT_EQ(message_->GetState(), ChatMessageState::kOpened);
  // The state read from the last content is still kOpened, so nothing changed for the message and
  // the listener is not called, although the first content failed.
  EXPECT_EQ(listener_.Take(), Calls{});
  second->ReceiveFirstDisplayMessage();
  EXPECT_EQ(message_->GetState(), ChatMessageState::kStreaming);
  EXPECT_EQ(listener_.Take(), (Calls{"MessageUpdate 1"}));

  // A state outside the known ones is refused.
  second->Seal(static_cast<ChatMessageState>(6));
  EXPECT_EQ(message_->GetState(), ChatMessageState::kStreaming);
  EXPECT_EQ(log_.Count("unsupported content state = 6"), 1u);
}

TEST_F(ChatMessageTest, WithoutAListenerContentReportsAreDropped) {
  MutableMessageContent* content = Add(ContentWithId("a"));
  content->Open("t", "s", 1, "p", 0);
  // The whole report is dropped, not just the call to the listener: the content is open, but the
  // message stays at kInit. A listener therefore has to be set before its contents start to
  // report.
  EXPECT_EQ(message_->GetState(), ChatMessageState::kInit);
  EXPECT_EQ(log_.Count("OnChatContentUpdate listener is nullptr"), 1u);
  content->Append(TextMessageEntityImpl::Create("x", 0));
  EXPECT_EQ(log_.Count("OnEntityInsert listener is nullptr"), 1u);
}

// Every content report reaches the listener once, in order, with the
// reporting content's index.
TEST_F(ChatMessageTest, RelaysContentReportsWithTheContentIndex) {
  message_->SetListener(&listener_);
  Add(ContentWithId("a"));
  MutableMessageContent* second = Add(ContentWithId("b"));
  listener_.Take();
  // Six entities, one more by InsertEntity and one fewer by RemoveEntity leave six, which is the
  // range that RemoveAllEntities reports at the end. The replace entity is not among them; it is
  // reported with an index of its own, 0.
  for (int i = 0; i < 6; ++i)
    second->Append(TextMessageEntityImpl::Create("t", 0));
  listener_.Take();
  second->InsertEntity(1, TextMessageEntityImpl::Create("i", 0));
  second->ReplaceEntity(0, TextMessageEntityImpl::Create("r", 0));
  second->UpdateMessageEntityText(0, 1, 0, "!");
  // Start 9 lies outside the two-byte text "r!", so the edit fails, but the listener is still
  // told, with v0 in place of the version 1 reached by the edit before.
  second->UpdateMessageEntityText(0, 9, 0, "?");
  second->AppendReplaceEntity(
      ReplaceMessageEntityImpl::Create("r", "{}", "k", 0));
  second->RemoveEntity(2);
  second->RemoveMessageByStream({7, 8});
  second->ForceSetSuitable(1);
  // EntityRemove carries a start and an end that is not included: "2 3" is the single entity at
  // index 2.
  EXPECT_EQ(listener_.Take(),
            (Calls{"EntityInsert c1 1", "EntityUpdate c1 0 0",
                   "TextUpdate c1 0 1 0 [!] v1", "TextUpdate c1 0 9 0 [?] v0",
                   "ReplaceEntityInsert c1 0", "EntityRemove c1 2 3",
                   "RemoveByStream 7,8", "ContentUpdate c1 0"}));
  second->RemoveAllEntities();
  EXPECT_EQ(listener_.Take(), (Calls{"EntityRemove c1 0 6"}));
}

// Contents built without a server id share the empty id; each report still
// carries its own content's index.
TEST_F(ChatMessageTest, ContentsWithTheSameIdReportTheirOwnIndex) {
  message_->SetListener(&listener_);
  Add(MutableMessageContent::Create("conv"));
  MutableMessageContent* second = Add(MutableMessageContent::Create("conv"));
  listener_.Take();
  // Both contents have an empty id, so a lookup by id would stop at c0. The expected c1 shows that
  // the index belongs to the content that reports.
  second->Append(TextMessageEntityImpl::Create("t", 0));
  second->SetFlags(kContentFlagDone);
  EXPECT_EQ(listener_.Take(),
            (Calls{"EntityInsert c1 0", "ContentUpdate c1 0"}));
}

TEST_F(ChatMessageTest, SensitiveContentFlagsTheMessageOnEveryReport) {
  message_->SetListener(&listener_);
  MutableMessageContent* content = Add(ContentWithId("a"));
  listener_.Take();
  content->SetFlags(kContentFlagDone);
  EXPECT_EQ(message_->GetFlags(), 0);
  content->SetFlags(kContentFlagDone | kContentFlagSensitive);
  // The message has the flag already, yet MessageUpdate 3 comes again: it follows every report of
  // a sensitive content, not only the first.
  content->SetFlags(kContentFlagSensitive);
  // Equality, not a bit test: the content's done flag must not spill over into the message's
  // flags.
  EXPECT_EQ(message_->GetFlags(), kChatMessageFlagSensitive);
  EXPECT_EQ(listener_.Take(), (Calls{"ContentUpdate c0 0", "ContentUpdate c0 0",
                                     "MessageUpdate 3", "ContentUpdate c0 0",
                                     "MessageUpdate 3"}));
}

TEST_F(ChatMessageTest, SecurityFlagsAreOredIn) {
  message_->SetSecurityFlags(0b0101);
  message_->SetListener(&listener_);
  MutableMessageContent* content = Add(ContentWithId("a"));
  listener_.Take();
  // 0b0101 | 0b0100 is still 0b0101, so nothing changes and the listener hears nothing.
  content->SetSecurityFlag({false, false, 1, "", ""});  // 0b0100
  EXPECT_EQ(message_->GetSecurityFlags(), 0b0101);
  EXPECT_EQ(listener_.Take(), Calls{});
  // 0b0101 | 0b0010 gives 0b0111, a new value, which is reported once.
  content->SetSecurityFlag({false, true, 0, "", ""});  // adds 0b0010
  EXPECT_EQ(message_->GetSecurityFlags(), 0b0111);
  EXPECT_EQ(listener_.Take(), (Calls{"MessageUpdate 4"}));
  // Only the setter clears.
  message_->SetSecurityFlags(0);
  EXPECT_EQ(message_->GetSecurityFlags(), 0);
}

TEST_F(ChatMessageTest, ServerIdsFromOpenAndMetaData) {
  message_->SetListener(&listener_);
  MutableMessageContent* content = Add(ContentWithId("a"));
  listener_.Take();
  // Both ids are needed; only the content's state change is reported.
  content->Open("t", "s9", 9, "", 8);
  // The empty pair id makes the message refuse all four values, so "s9" and 9 are not taken
  // either.
  EXPECT_EQ(message_->GetServerId(), "");
  EXPECT_EQ(message_->GetServerIndex(), -1);
  EXPECT_EQ(log_.Count("OnChatOpen server_id or server_pair_id is empty"), 1u);
  EXPECT_EQ(listener_.Take(), (Calls{"MessageUpdate 1"}));

  // The content is already open, so this second Open changes no state and only the ids are
  // reported.
  content->Open("t", "s9", 9, "s8", 8);
  EXPECT_EQ(message_->GetServerId(), "s9");
  EXPECT_EQ(message_->GetServerIndex(), 9);
  EXPECT_EQ(message_->GetServerPairId(), "s8");
  EXPECT_EQ(message_->GetServerPairIndex(), 8);
  EXPECT_EQ(listener_.Take(), (Calls{"MessageUpdate 2"}));

  // The same values are still reported; empty ones and -1 are copied.
  content->ReceiveMetaData({"s9", 9, "s8", 8});
  EXPECT_EQ(listener_.Take(), (Calls{"MessageUpdate 2"}));
  // Meta data is not checked for empty ids as Open is: the stored "s9" and 9 go back to "" and -1,
  // while the pair becomes "s7" and 7.
  content->ReceiveMetaData({"", -1, "s7", 7});
  EXPECT_EQ(message_->GetServerId(), "");
  EXPECT_EQ(message_->GetServerIndex(), -1);
  EXPECT_EQ(message_->GetServerPairId(), "s7");
  EXPECT_EQ(message_->GetServerPairIndex(), 7);
  EXPECT_EQ(listener_.Take(), (Calls{"MessageUpdate 2"}));
}

TEST_F(ChatMessageTest, SpeakerTextsAreExact) {
  message_->SetSpeaker("human");
  EXPECT_EQ(message_->GetSpeaker(), ChatMessageSpeaker::kHuman);
  // The refused text leaves the speaker as it was. Setting "human" first makes this visible, since
  // a fall back to the default would show kAi.
  message_->SetSpeaker("Human");
  EXPECT_EQ(message_->GetSpeaker(), ChatMessageSpeaker::kHuman);
  EXPECT_EQ(log_.Count("unsupported speaker = Human"), 1u);
  message_->SetSpeaker("ai");
  EXPECT_EQ(message_->GetSpeaker(), ChatMessageSpeaker::kAi);
}

TEST(ChatMessageReplaceServiceTest, DestroyedMessageDropsItsReplaceData) {
  // The capture does not start logging itself; it lends its directory to the runtime, which sets
  // up the log from the config below.
  test::LogCaptureForTest log(/*start=*/false);
  RuntimePrepareConfig config;
  config.log_level = 7;
  config.log_dir = log.dir();
  Runtime::PrepareRuntime(config);
  {
    // The inner scope ends the fake and the message before the runtime is shut down. The fake has
    // to be in place before the message is destroyed, as that is the call it records.
    test::ScopedFakeReplaceService fake;
    // A local id is given: ids are generated on kevda's main looper only.
    auto message = MakeChatMessage("conv", "m1");
    message->AppendContent(ContentWithId("a"));
    message.reset();
    // One call in all, naming the conversation id and the local id: the content that goes with the
    // message adds none of its own.
    EXPECT_EQ(test::FakeReplaceService::calls, (Calls{"Clear conv m1"}));
  }
  Runtime::ShutdownRuntime();
}

}  // namespace
}  // namespace kevda
