#include "kevda/services/chat/mutable_message_content.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/services/chat/chat_recorders_for_test.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/text_message_entities.h"

namespace kevda {
namespace {

using Calls = std::vector<std::string>;

// An entity that says when it is destroyed, to see refused ones go.
class TrackedEntity : public ChatMessageEntity {
 public:
  explicit TrackedEntity(
      bool* destroyed,
      ChatMessageEntityType type = ChatMessageEntityType::kMeta)
      : ChatMessageEntity(type, 0), destroyed_(destroyed) {}
  ~TrackedEntity() override { *destroyed_ = true; }
  base::variant::Variant ToVariant() const override { return {}; }

 private:
  bool* destroyed_;
};

std::unique_ptr<ChatMessageEntity> Text(std::string text) {
  return TextMessageEntityImpl::Create(std::move(text), 0);
}

std::unique_ptr<ChatMessageEntity> Image() {
  return MakeImageMessageEntity(nullptr);
}

const std::string& TextOf(const MutableMessageContent& content, uint64_t idx) {
  return dynamic_cast<const IChatTextEntity*>(content.GetEntity(idx))
      ->GetText();
}

class MutableMessageContentTest : public ::testing::Test {
 protected:
  MutableMessageContentTest() : content_(MutableMessageContent::Create("c1")) {
    content_->SetListener(&listener_);
  }

  test::LogCaptureForTest log_;
  test::RecordingContentListener listener_;
  std::unique_ptr<MutableMessageContent> content_;
};

TEST_F(MutableMessageContentTest, StartsEmptyAndUnsealed) {
  auto* impl = static_cast<MutableMessageContentImpl*>(content_.get());
  EXPECT_EQ(impl->conversation_id(), "c1");
  EXPECT_EQ(content_->id(), "");
  EXPECT_EQ(content_->trace_id(), "");
  EXPECT_EQ(content_->state(), ChatMessageState::kInit);
  EXPECT_EQ(content_->flags(), 0);
  EXPECT_EQ(content_->security_flags(), 0);
  EXPECT_EQ(content_->EntityCount(), 0u);
  EXPECT_TRUE(content_->GetReplaceEntities().empty());
  EXPECT_FALSE(impl->sealed());
  auto [index, entity] =
      content_->Find([](const IChatMessageEntity&) { return true; });
  EXPECT_EQ(index, -1);
  EXPECT_EQ(entity, nullptr);
  EXPECT_EQ(log_.Count("MutableChatMessageImpl FindEntity not found"), 1u);
  EXPECT_EQ(listener_.size(), 0u);
}

TEST_F(MutableMessageContentTest, EntityListEditsReportTheirIndexes) {
  for (int i = 0; i < 3; ++i)
    content_->Append(Text("t" + std::to_string(i)));
  EXPECT_EQ(listener_.Take(),
            (Calls{"EntityInsert 0", "EntityInsert 1", "EntityInsert 2"}));

  content_->InsertEntity(1, Text("new"));
  EXPECT_EQ(listener_.Take(), (Calls{"EntityInsert 1"}));
  EXPECT_EQ(TextOf(*content_, 1), "new");
  EXPECT_EQ(TextOf(*content_, 2), "t1");

  // Inserting at the end is refused: Append does that.
  bool destroyed = false;
  content_->InsertEntity(4, std::make_unique<TrackedEntity>(&destroyed));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(content_->EntityCount(), 4u);
  EXPECT_EQ(log_.Count("entity_idx out of range: entity_idx = 4, size = 4"),
            1u);

  content_->ReplaceEntity(0, Image());
  EXPECT_EQ(listener_.Take(), (Calls{"EntityUpdate 0 0"}));
  EXPECT_EQ(content_->GetEntity(0)->type(), ChatMessageEntityType::kImage);

  std::unique_ptr<ChatMessageEntity> removed = content_->RemoveEntity(0);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->type(), ChatMessageEntityType::kImage);
  EXPECT_EQ(listener_.Take(), (Calls{"EntityRemove 0 1"}));
  EXPECT_EQ(content_->EntityCount(), 3u);
  EXPECT_EQ(content_->RemoveEntity(3), nullptr);

  content_->AppendReplaceEntity(
      ReplaceMessageEntityImpl::Create("r", "{}", "key", 0));
  EXPECT_EQ(listener_.Take(), (Calls{"ReplaceEntityInsert 0"}));
  content_->RemoveAllEntities();
  EXPECT_EQ(listener_.Take(), (Calls{"EntityRemove 0 3"}));
  content_->RemoveAllEntities();
  EXPECT_EQ(listener_.size(), 0u);
  // Replace entities are a list of their own.
  EXPECT_EQ(content_->GetReplaceEntities().size(), 1u);
  EXPECT_EQ(content_->GetEntity(0), nullptr);
  EXPECT_EQ(content_->GetEntity(UINT64_MAX), nullptr);
}

TEST_F(MutableMessageContentTest, FindEntityWalksEitherWay) {
  content_->Append(Text("a"));
  content_->Append(Image());
  content_->Append(Text("b"));
  auto is_text = [](const ChatMessageEntity& e) {
    return e.type() == ChatMessageEntityType::kText;
  };
  EXPECT_EQ(content_->FindEntity(is_text, true).first, 2);
  EXPECT_EQ(content_->FindEntity(is_text, false).first, 0);
  auto [index, entity] = content_->Find([](const IChatMessageEntity& e) {
    return e.type() == ChatMessageEntityType::kImage;
  });
  EXPECT_EQ(index, 1);
  EXPECT_EQ(entity, content_->GetEntity(1));
  // An empty predicate matches nothing and throws nothing.
  EXPECT_EQ(content_->FindEntity(nullptr, false).first, -1);
  EXPECT_EQ(content_->Find(nullptr).first, -1);
}

// Offsets and counts are bytes of the stored text; a refused edit is
// reported with version 0.
TEST_F(MutableMessageContentTest, TextEditsByByteOffsets) {
  const struct {
    const char* what;
    std::string initial;
    int64_t start;
    int64_t delete_count;
    std::string text;
    std::string result;
    int64_t version;
    const char* line;
  } cases[] = {
      {"append at the end", "Hello", 5, 0, "!", "Hello!", 1, nullptr},
      {"start past the end", "Hello", 6, 0, "!", "Hello", 0,
       "start out of range: start = 6, text_length = 5"},
      {"negative start", "Hello", -1, 0, "!", "Hello", 0,
       "start out of range: start = -1, text_length = 5"},
      {"deletion past the end", "Hello", 2, 4, "", "Hello", 0,
       "delete_char_count out of range: delete_char_count = 4, "
       "text_length = 5, start = 2"},
      {"negative deletion", "Hello", 2, -1, "", "Hello", 0,
       "delete_char_count out of range: delete_char_count = -1"},
      {"replace everything", "Hello", 0, 5, "Hi", "Hi", 1, nullptr},
      {"empty text", "", 0, 0, "x", "x", 1, nullptr},
      // "héllo" is six bytes: é takes two.
      {"multi-byte: replace the two bytes of é", "h\xc3\xa9llo", 1, 2, "e",
       "hello", 1, nullptr},
      {"multi-byte: the end is the byte length", "h\xc3\xa9llo", 6, 0,
       "\xe2\x82\xac", "h\xc3\xa9llo\xe2\x82\xac", 1, nullptr},
      {"multi-byte: characters are not bytes", "h\xc3\xa9llo", 7, 0, "!",
       "h\xc3\xa9llo", 0, "start out of range: start = 7, text_length = 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto content = MutableMessageContent::Create("c");
    test::RecordingContentListener listener;
    content->Append(Text(c.initial));
    content->SetListener(&listener);
    const size_t lines_before = c.line ? log_.Count(c.line) : 0;
    content->UpdateMessageEntityText(0, c.start, c.delete_count, c.text);
    EXPECT_EQ(TextOf(*content, 0), c.result);
    EXPECT_EQ(dynamic_cast<const IChatTextEntity*>(content->GetEntity(0))
                  ->GetChangeCount(),
              c.version);
    EXPECT_EQ(listener.Take(),
              (Calls{"TextUpdate 0 " + std::to_string(c.start) + " " +
                     std::to_string(c.delete_count) + " [" + c.text + "] v" +
                     std::to_string(c.version)}));
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), lines_before + 1);
    }
  }
}

TEST_F(MutableMessageContentTest, VersionsCountAcceptedEditsOnly) {
  content_->Append(Text("Hello"));
  content_->UpdateMessageEntityText(0, 5, 0, "!");
  content_->UpdateMessageEntityText(0, 9, 0, "?");
  content_->UpdateMessageEntityText(0, 0, 6, "Hi");
  EXPECT_EQ(listener_.Take(),
            (Calls{"EntityInsert 0", "TextUpdate 0 5 0 [!] v1",
                   "TextUpdate 0 9 0 [?] v0", "TextUpdate 0 0 6 [Hi] v2"}));
  EXPECT_EQ(TextOf(*content_, 0), "Hi");
}

TEST_F(MutableMessageContentTest, TextEditsNeedATextEntityAtAnIndex) {
  content_->Append(Image());
  bool destroyed = false;
  content_->Append(std::make_unique<TrackedEntity>(
      &destroyed, ChatMessageEntityType::kText));
  listener_.Take();
  content_->UpdateMessageEntityText(0, 0, 0, "x");
  EXPECT_EQ(log_.Count("entity is not has mutable text: 3"), 1u);
  content_->UpdateMessageEntityText(1, 0, 0, "x");
  EXPECT_EQ(log_.Count("entity's type is kText but is not a TextMessageEntity"),
            1u);
  content_->UpdateMessageEntityText(2, 0, 0, "x");
  EXPECT_EQ(log_.Count("entity_idx out of range: entity_idx = 2, size = 2"),
            1u);
  EXPECT_EQ(listener_.size(), 0u);
  // The entity tells its end through the flag on this frame, so the content
  // must go before the frame does.
  content_.reset();
  EXPECT_TRUE(destroyed);
}

TEST_F(MutableMessageContentTest, ForcedTextEditChecksTheIndexButNotTheSeal) {
  content_->Append(Text("Hello"));
  content_->Seal(ChatMessageState::kFinished);
  listener_.Take();
  content_->UpdateMessageEntityText(0, 5, 0, "!");
  EXPECT_EQ(listener_.size(), 0u);
  content_->ForceReplaceMessageEntityText(0, 5, 0, "!");
  EXPECT_EQ(listener_.Take(), (Calls{"TextUpdate 0 5 0 [!] v1"}));
  EXPECT_EQ(TextOf(*content_, 0), "Hello!");

  // An index past the end names no entity: refused, nothing reported.
  for (uint64_t index : {uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
    content_->ForceReplaceMessageEntityText(index, 0, 0, "x");
  }
  EXPECT_EQ(listener_.size(), 0u);
  EXPECT_EQ(log_.Count("entity_idx out of range: entity_idx = 1, size = 1"),
            1u);
  EXPECT_EQ(log_.Count("entity_idx out of range: entity_idx = 1000, size = 1"),
            1u);
  EXPECT_EQ(log_.Count("entity_idx out of range: entity_idx = -1, size = 1"),
            1u);
}

// What a sealed content refuses (logged, unchanged, unreported, entity
// arguments destroyed) and what it still does.
TEST_F(MutableMessageContentTest, SealTable) {
  const struct {
    const char* what;
    std::function<void(MutableMessageContent&, bool* destroyed)> op;
  } refused[] = {
      {"Append", [](MutableMessageContent& c,
                    bool* d) { c.Append(std::make_unique<TrackedEntity>(d)); }},
      {"AppendReplaceEntity",
       [](MutableMessageContent& c, bool* d) {
         c.AppendReplaceEntity(std::make_unique<TrackedEntity>(d));
       }},
      {"InsertEntity",
       [](MutableMessageContent& c, bool* d) {
         c.InsertEntity(0, std::make_unique<TrackedEntity>(d));
       }},
      {"ReplaceEntity",
       [](MutableMessageContent& c, bool* d) {
         c.ReplaceEntity(0, std::make_unique<TrackedEntity>(d));
       }},
      {"RemoveEntity", [](MutableMessageContent& c,
                          bool*) { EXPECT_EQ(c.RemoveEntity(0), nullptr); }},
      {"RemoveAllEntities",
       [](MutableMessageContent& c, bool*) { c.RemoveAllEntities(); }},
      {"UpdateMessageEntityText",
       [](MutableMessageContent& c, bool*) {
         c.UpdateMessageEntityText(0, 0, 0, "x");
       }},
      {"SetFlags", [](MutableMessageContent& c, bool*) { c.SetFlags(3); }},
      {"Seal", [](MutableMessageContent& c,
                  bool*) { c.Seal(ChatMessageState::kFailed); }},
      {"Open",
       [](MutableMessageContent& c, bool*) { c.Open("t", "s", 1, "p", 0); }},
      {"ReceiveFirstDisplayMessage",
       [](MutableMessageContent& c, bool*) { c.ReceiveFirstDisplayMessage(); }},
      {"ReceiveMetaData",
       [](MutableMessageContent& c, bool*) { c.ReceiveMetaData({}); }},
      {"RemoveMessageByStream",
       [](MutableMessageContent& c, bool*) { c.RemoveMessageByStream({1}); }},
      {"SetSpeechType",
       [](MutableMessageContent& c, bool*) { c.SetSpeechType("voice"); }},
      {"SetConversationId",
       [](MutableMessageContent& c, bool*) { c.SetConversationId("x"); }},
      {"SetMessageLocalId",
       [](MutableMessageContent& c, bool*) { c.SetMessageLocalId("x"); }},
      {"SetTraceId",
       [](MutableMessageContent& c, bool*) { c.SetTraceId("x"); }},
      {"SetContentId",
       [](MutableMessageContent& c, bool*) { c.SetContentId("x"); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto content = std::make_unique<MutableMessageContentImpl>("conv");
    content->SetContentId("sealed-id");
    content->SetMessageLocalId("local");
    content->Append(Text("Hello"));
    content->SetFlags(1);
    content->Seal(ChatMessageState::kFinished);
    test::RecordingContentListener listener;
    content->SetListener(&listener);
    const size_t before = log_.Count("message is sealed: sealed-id");
    bool destroyed = false;
    c.op(*content, &destroyed);
    EXPECT_EQ(log_.Count("message is sealed: sealed-id"), before + 1);
    EXPECT_EQ(listener.size(), 0u);
    EXPECT_EQ(content->EntityCount(), 1u);
    EXPECT_TRUE(content->GetReplaceEntities().empty());
    EXPECT_EQ(TextOf(*content, 0), "Hello");
    EXPECT_EQ(content->flags(), 1);
    EXPECT_EQ(content->state(), ChatMessageState::kFinished);
    EXPECT_EQ(content->id(), "sealed-id");
    EXPECT_EQ(content->trace_id(), "");
    EXPECT_EQ(content->conversation_id(), "conv");
    EXPECT_EQ(content->message_local_id(), "local");
    const std::string what = c.what;
    if (what == "Append" || what == "AppendReplaceEntity" ||
        what == "InsertEntity" || what == "ReplaceEntity") {
      EXPECT_TRUE(destroyed);
    }
  }

  // Allowed while sealed.
  auto content = std::make_unique<MutableMessageContentImpl>("conv");
  content->Append(Text("Hello"));
  content->Seal(ChatMessageState::kFinished);
  test::RecordingContentListener listener;
  content->SetListener(&listener);
  const size_t refusals = log_.Count("message is sealed");
  content->ForceSetSuitable(1);
  content->ForceReplaceMessageEntityText(0, 0, 1, "J");
  content->SetSecurityFlag({true, false, 0, "", ""});
  EXPECT_NE(content->GetEntity(0), nullptr);
  EXPECT_EQ(content->Find([](const IChatMessageEntity&) { return true; }).first,
            0);
  EXPECT_EQ(
      listener.Take(),
      (Calls{"ContentUpdate 0", "TextUpdate 0 0 1 [J] v1", "ContentUpdate 2"}));
  EXPECT_EQ(content->flags(), kContentFlagLike);
  EXPECT_EQ(content->security_flags(), kSecurityFlagEndConversation);
  EXPECT_EQ(log_.Count("message is sealed"), refusals);
}

TEST_F(MutableMessageContentTest, SealOnceUntilUnsealed) {
  content_->Seal(ChatMessageState::kFinished);
  content_->Seal(ChatMessageState::kFailed);
  EXPECT_EQ(content_->state(), ChatMessageState::kFinished);
  content_->UnSeal();
  content_->UnSeal();
  EXPECT_EQ(content_->state(), ChatMessageState::kFinished);
  content_->Seal(ChatMessageState::kFailed);
  EXPECT_EQ(content_->state(), ChatMessageState::kFailed);
  EXPECT_EQ(listener_.Take(), (Calls{"ContentUpdate 1", "ContentUpdate 1"}));
  EXPECT_EQ(log_.Count("[SSE] seal message:  state change from 0 to 4"), 1u);
  EXPECT_EQ(log_.Count("unseal message: "), 1u);
}

TEST_F(MutableMessageContentTest, OpenThenFirstDisplay) {
  content_->ReceiveFirstDisplayMessage();
  EXPECT_EQ(content_->state(), ChatMessageState::kInit);
  content_->Open("t1", "s9", 9, "s8", 8);
  EXPECT_EQ(content_->id(), "s9_t1");
  EXPECT_EQ(content_->trace_id(), "t1");
  EXPECT_EQ(content_->state(), ChatMessageState::kOpened);
  content_->ReceiveFirstDisplayMessage();
  EXPECT_EQ(content_->state(), ChatMessageState::kStreaming);
  content_->ReceiveFirstDisplayMessage();
  content_->ReceiveMetaData({"s10", 10, "s8", 8});
  content_->RemoveMessageByStream({3, 4});
  EXPECT_EQ(listener_.Take(),
            (Calls{"ChatOpen s9 9 s8 8", "ContentUpdate 1", "ContentUpdate 1",
                   "MetaData s10 10 s8 8", "RemoveByStream 3,4"}));
}

TEST_F(MutableMessageContentTest, SuitableEditsOnlyItsTwoBits) {
  content_->SetFlags(kContentFlagDone);
  listener_.Take();
  const struct {
    int64_t suitable;
    int64_t flags;
  } steps[] = {{1, 5}, {-1, 9}, {0, 1}, {-1, 9}, {7, 1}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.suitable);
    content_->ForceSetSuitable(step.suitable);
    EXPECT_EQ(content_->flags(), step.flags);
    EXPECT_EQ(listener_.Take(), (Calls{"ContentUpdate 0"}));
  }
}

TEST_F(MutableMessageContentTest, SecurityFlagsAreOnlyAdded) {
  const struct {
    const char* what;
    ContentSecurityInfo info;
    int64_t flags;  // starting from 0
    const char* line;
  } cases[] = {
      {"end, tips and two buttons",
       {true, false, 1,
        R"([{"buttonId":"shareButton","isDisable":true},)"
        R"({"buttonId":"repeatButton","isDisable":false}])",
        ""},
       69,
       nullptr},
      {"revoke and the question's buttons",
       {false, true, 2, "",
        R"([{"buttonId":"modifyButton","isDisable":true},)"
        R"({"buttonId":"collectButton","isDisable":true}])"},
       50,
       nullptr},
      {"tips type other than 1", {false, false, 2, "", ""}, 0, nullptr},
      {"a single object is no array",
       {false, false, 0, R"({"buttonId":"shareButton","isDisable":true})", ""},
       0,
       "parse button attr failed, ret = 0"},
      {"no JSON",
       {false, false, 0, "[{", ""},
       0,
       "parse button attr failed, ret = 2"},
      {"ids compare whole and by case",
       {false, false, 0,
        R"([{"buttonId":"ShareButton","isDisable":true},)"
        R"({"buttonId":"share","isDisable":true},)"
        R"({"isDisable":true}, 5])",
        ""},
       0,
       "unknown button id: ShareButton"},
      {"isDisable must be a boolean",
       {false, false, 0, R"([{"buttonId":"shareButton","isDisable":1}])", ""},
       0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto content = MutableMessageContent::Create("c");
    test::RecordingContentListener listener;
    content->SetListener(&listener);
    const size_t before = c.line ? log_.Count(c.line) : 0;
    content->SetSecurityFlag(c.info);
    EXPECT_EQ(content->security_flags(), c.flags);
    EXPECT_EQ(listener.Take(), (Calls{"ContentUpdate 2"}));
    if (c.line) {
      EXPECT_EQ(log_.Count(c.line), before + 1);
    }
  }

  content_->SetSecurityFlag(cases[0].info);
  content_->SetSecurityFlag({});
  EXPECT_EQ(content_->security_flags(), 69);
  EXPECT_EQ(listener_.Take(), (Calls{"ContentUpdate 2", "ContentUpdate 2"}));
}

TEST_F(MutableMessageContentTest, SecondListenerReplacesTheFirst) {
  test::RecordingContentListener second;
  content_->SetListener(&second);
  EXPECT_EQ(log_.Count("a listener has already been set"), 1u);
  content_->SetFlags(1);
  EXPECT_EQ(listener_.size(), 0u);
  EXPECT_EQ(second.Take(), (Calls{"ContentUpdate 0"}));
  content_->SetListener(nullptr);
  content_->SetFlags(2);
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(log_.Count("a listener has already been set"), 1u);
}

TEST(MutableMessageContentReplaceTest, WithoutAReplaceServiceNothingChanges) {
  test::LogCaptureForTest log;
  auto content = MutableMessageContent::Create("c");
  content->Append(Text("see [x](@replace=r1)"));
  content->SetReplaceData(R"({"id":"r1"})");
  EXPECT_EQ(log.Count("QueryReplaceBizService, prase replace json failed"), 1u);
  EXPECT_EQ(TextOf(*content, 0), "see [x](@replace=r1)");
}

class MutableMessageContentReplaceServiceTest : public ::testing::Test {
 protected:
  MutableMessageContentReplaceServiceTest() : log_(/*start=*/false) {
    RuntimePrepareConfig config;
    config.log_level = 7;
    config.log_dir = log_.dir();
    Runtime::PrepareRuntime(config);
    fake_ = std::make_unique<test::ScopedFakeReplaceService>();
  }
  ~MutableMessageContentReplaceServiceTest() override {
    Runtime::ShutdownRuntime();
    fake_.reset();
  }

  test::LogCaptureForTest log_;
  std::unique_ptr<test::ScopedFakeReplaceService> fake_;
};

TEST_F(MutableMessageContentReplaceServiceTest, AppliesTheServicesAnswer) {
  auto content = std::make_unique<MutableMessageContentImpl>("conv");
  content->SetMessageLocalId("m1");
  content->SetContentId("ct");
  test::RecordingContentListener listener;
  content->SetListener(&listener);

  content->SetReplaceData(R"({"id":"r1"})");
  EXPECT_EQ(log_.Count("cannot find text entity, cancel processing replace "
                       "json"),
            1u);

  content->Append(Text("first"));
  content->Append(Image());
  content->Append(Text("see [x](@replace=r1) end"));
  listener.Take();

  // An empty replacement makes no entity, even with a cache key.
  test::FakeReplaceService::result = {"", 4, 16, "key", "r1", "{}"};
  content->SetReplaceData(R"({"id":"r1"})");
  EXPECT_EQ(log_.Count("replace_data is empty, skip replace data"), 1u);
  EXPECT_EQ(
      test::FakeReplaceService::calls,
      (Calls{R"(Parse {"id":"r1"} conv m1 ct see [x](@replace=r1) end)"}));
  EXPECT_EQ(listener.size(), 0u);

  test::FakeReplaceService::result = {
      "[box]", 4, 16, "@replace_image&k", "r1", "{\"m\":1}"};
  content->SetReplaceData(R"({"id":"r1"})");
  EXPECT_EQ(TextOf(*content, 2), "see [box] end");
  EXPECT_EQ(listener.Take(),
            (Calls{"TextUpdate 2 4 16 [[box]] v1", "ReplaceEntityInsert 0"}));
  auto replace = content->GetReplaceEntities();
  ASSERT_EQ(replace.size(), 1u);
  EXPECT_EQ(replace[0]->custom_key(), "@replace_image&k");
  EXPECT_EQ(dynamic_cast<IChatReplaceEntity*>(replace[0])->GetJsonData(),
            "{\"m\":1}");

  // Sealed: the text edit runs, the replace entity is refused.
  test::FakeReplaceService::result = {"X", 0, 3, "key2", "r2", "{}"};
  content->Seal(ChatMessageState::kFinished);
  listener.Take();
  content->SetReplaceData(R"({"id":"r2"})");
  EXPECT_EQ(TextOf(*content, 2), "X [box] end");
  EXPECT_EQ(listener.Take(), (Calls{"TextUpdate 2 0 3 [X] v2"}));
  EXPECT_EQ(content->GetReplaceEntities().size(), 1u);
}

}  // namespace
}  // namespace kevda
