#include "kevda/services/conversation/chat_message_repository.h"

#include <optional>

#include <gtest/gtest.h>

#include "kevda/services/chat/data/database/chat_database_fixture_for_test.h"

namespace kevda {
namespace {

ChatMessageData Message(const std::string& cid, int64_t index) {
  ChatMessageData m;
  m.conversation_id = cid;
  m.message_id = cid + "-m" + std::to_string(index);
  m.message_index = index;
  ChatSpeechData speech;
  speech.trace_id = "t";
  speech.security_tips = "kept";
  speech.contents = {{"text", "{}"}};
  m.speeches = {speech};
  return m;
}

class ChatMessageRepositoryTest : public test::ChatDatabaseRuntimeTest {
 protected:
  // The repository lives on the main looper: each call goes there, and its
  // answer is read here once the fixture saw it arrive there.
  void Store(const std::vector<ChatMessageData>& messages) {
    OnMain([&] {
      ChatMessageRepository::GetInstance()->InsertMessagesOfConversation(
          messages);
    });
    // The write reports nothing: a query behind it on the same router
    // answers after it.
    Query("sync", 0, 1);
  }
  FetchConversationMessagesResponse Query(const std::string& cid,
                                          int64_t offset,
                                          int64_t limit) {
    std::optional<FetchConversationMessagesResponse> out;
    OnMain([&] {
      ChatMessageRepository::GetInstance()->QueryMessagesOfConversation(
          cid, {offset, limit},
          [&](FetchConversationMessagesResponse r) { out = std::move(r); });
    });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out.value_or(FetchConversationMessagesResponse());
  }
  bool Done(const std::function<void(std::function<void(bool)>)>& call) {
    std::optional<bool> out;
    OnMain([&] { call([&](bool ok) { out = ok; }); });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out.value_or(false);
  }
};

TEST_F(ChatMessageRepositoryTest, PagesByMessageIndexBound) {
  std::vector<ChatMessageData> messages;
  for (int i = 1; i <= 50; ++i)
    messages.push_back(Message("c", i));
  messages.push_back(Message("d", 1));
  Store(messages);
  auto latest = Query("c", 0, 20);
  ASSERT_TRUE(latest.success);
  EXPECT_EQ(latest.code, 0);
  ASSERT_EQ(latest.messages.size(), 20u);
  EXPECT_EQ(latest.messages.front().message_index, 50);
  auto earlier = Query("c", 40, 20);
  ASSERT_EQ(earlier.messages.size(), 20u);
  EXPECT_EQ(earlier.messages.front().message_index, 39);
  EXPECT_EQ(earlier.messages.back().message_index, 20);
  auto bad = Query("", 0, 20);
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.code, 0);
  EXPECT_TRUE(bad.err_message.empty());
  EXPECT_TRUE(bad.messages.empty());
}

TEST_F(ChatMessageRepositoryTest, ContentSuitabilityReplacesTheStoredRow) {
  Store({Message("c", 1)});
  InsertMessagesContentOptions options{"c", "c-m1", 0, "c-m1_t", "t", -1};
  EXPECT_TRUE(Done([&](auto cb) {
    ChatMessageRepository::GetInstance()->InsertMessagesContent(options, cb);
  }));
  auto page = Query("c", 0, 20);
  ASSERT_EQ(page.messages.size(), 1u);
  ASSERT_EQ(page.messages[0].speeches.size(), 1u);
  EXPECT_EQ(page.messages[0].speeches[0].suitable, -1);
  EXPECT_EQ(page.messages[0].speeches[0].security_tips, "kept");
}

TEST_F(ChatMessageRepositoryTest, RemovalsKeepOrDropTheConversationRow) {
  Store({Message("a", 1), Message("a", 2), Message("b", 1)});
  EXPECT_TRUE(Done([](auto cb) {
    ChatMessageRepository::GetInstance()->RemoveMessagesOfConversation(
        "a", {"a-m1"}, cb);
  }));
  EXPECT_EQ(Query("a", 0, 20).messages.size(), 1u);
  EXPECT_TRUE(Done([](auto cb) {
    ChatMessageRepository::GetInstance()->RemoveAllMessagesOfConversation("a",
                                                                          cb);
  }));
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatMessagesContecnt WHERE "
                 "conversation_id='a'"),
            "0");
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatConversations WHERE "
                 "conversation_id='a'"),
            "1");
  EXPECT_TRUE(Done([](auto cb) {
    ChatConversationRepository::GetInstance()->DeleteConversation({"a", "b"},
                                                                  cb);
  }));
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatConversations"), "0");
  EXPECT_EQ(Tool("SELECT count(*) FROM ChatMessageEntities"), "0");
  EXPECT_FALSE(Done([](auto cb) {
    ChatMessageRepository::GetInstance()->RemoveAllMessagesOfConversation("",
                                                                          cb);
  }));
}

}  // namespace
}  // namespace kevda
