/*
 * Drives the conversation service against a scripted local peer and a real database file, and
 * checks both the answers and whether that file exists afterwards. The fixture points the API
 * domain at the peer and signs a user in, which gives the database directory its path. Answers are
 * awaited with RunUntil, and RunMain then runs what is still queued before the final checks. The
 * conversation manager, the message repository and the database operation are singletons shared
 * with the service, so TearDown has to empty them between tests.
 */
#include "kevda/services/biz/conversation/conversation_data_biz_service_impl.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/singleton.h"
#include "kevda/framework/src/runtime/data_dirs.h"
#include "kevda/services/biz/chat/src/data/database/chat_message_db_operation.h"
#include "kevda/services/biz/conversation/chat_conversation.h"
#include "kevda/services/biz/conversation/chat_conversation_manager.h"
#include "kevda/services/biz/conversation/chat_message_repository.h"
#include "kevda/services/core/cgi/api_client_fixture_for_test.h"
#include "kevda/utils/domain/static_domains.h"

namespace kevda {
namespace {

constexpr char kConv[] = "c1";
constexpr char kDetail[] = "/api/user/agent/conversation/v1/detail";

// Builds a page of two messages, newest first: index 2 gives id "s2" from "ai", then index 1 gives
// "s1" from "human". The comma is put in only once convs has content, so the list stays valid
// JSON. The tests rely on these ids, on the count of two and on hasMore being true.
std::string DetailReply() {
  std::string convs;
  for (int index = 2; index >= 1; --index) {
    convs +=
        std::string(convs.empty() ? "" : ",") +
        R"({"conversationId":"c1","id":"s)" + std::to_string(index) +
        R"(","speaker":")" + (index == 2 ? "ai" : "human") + R"(","index":)" +
        std::to_string(index) +
        R"(,"status":0,"speechesV2":[{"traceID":"t","content":[{"type":"text","text":"x"}]}]})";
  }
  return std::string(R"({"delay_ms":0,"body":{"agentId":"naQivTmsDa",)") +
         R"("hasMore":true,"endConv":false,"convs":[)" + convs + "]}}";
}

class ConversationDataBizServiceImplTest : public test::ApiClientTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the peer's port is read right after it.
    test::ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    SignIn("user-1", "token-1");
    // The path is asked for only after sign-in, as it belongs to the current user. If it is
    // missing, the fatal failure ends SetUp before the dereference below and the test body is
    // skipped, though TearDown still runs.
    ASSERT_TRUE(GetCurrentUserDatabaseDirPath().has_value());
    file_ = *GetCurrentUserDatabaseDirPath() + "chat_message.db";
    service_ = std::make_shared<ConversationDataBizServiceImpl>();
    conversation_ =
        ChatConversationManager::GetInstance()->CreateConversation(kConv);
  }

  void TearDown() override {
    // The order matters: the service goes first, then the conversations, which leaves
    // conversation_ unusable, then the database. RunMain lets work queued by these steps run while
    // the scope singletons still exist.
    service_.reset();
    ChatConversationManager::GetInstance()->DestroyAllConversations();
    ConversationDBOperation::GetInstance()->UnInitDatabaseManager();
    RunMain();
    base::DestroyScopeSingletons();
    test::ApiClientTest::TearDown();
  }

  void Store() {
    ChatMessageData record;
    record.conversation_id = kConv;
    record.message_id = "s1";
    record.message_index = 1;
    record.speaker = "human";
    ChatSpeechData speech;
    speech.trace_id = "t";
    // The stored JSON keeps its text under "msg", whereas the server's reply in DetailReply has it
    // under "text".
    speech.contents = {{"text", R"({"type":"text","msg":"x"})"}};
    record.speeches = {speech};
    ChatMessageRepository::GetInstance()->InsertMessagesOfConversation(
        {record});
    StoredCount();  // a query behind the write answers after it
  }

  size_t StoredCount() {
    std::optional<FetchConversationMessagesResponse> out;
    ChatMessageRepository::GetInstance()->QueryMessagesOfConversation(
        kConv, {0, 100},
        [&](FetchConversationMessagesResponse r) { out = std::move(r); });
    // On a timeout the function returns 0, which a caller expecting no rows would accept, but this
    // check has already failed the test by then.
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out ? out->messages.size() : 0;
  }

  std::string file_;
  std::shared_ptr<ConversationDataBizServiceImpl> service_;
  ChatConversation* conversation_ = nullptr;
};

TEST_F(ConversationDataBizServiceImplTest, LoadConversationAsksTheServer) {
  peer_.Script(std::string("{\"") + kDetail + "\": " + DetailReply() + "}");
  LoadConversationOptions options;
  options.limit = 20;
  options.order = "desc";
  std::vector<LoadConversationResult> answers;
  service_->LoadConversation(
      kConv, options,
      [&](const LoadConversationResult& r) { answers.push_back(r); });
  ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
  // Gives a wrongly repeated callback the chance to arrive, so that the size check below can catch
  // it.
  RunMain();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, 1);
  EXPECT_EQ(conversation_->GetChatMessageCount(), 2u);
  EXPECT_TRUE(conversation_->has_more_message());
  // With the cache off the page is not written and no file is made.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// With the cache off a deletion still clears an existing file, so the rows
// cannot come back once the cache is turned on, and it creates none.
TEST_F(ConversationDataBizServiceImplTest, DeletionsWithCacheOffReachFile) {
  // The expectations below hold only with the cache off, so the test stops here if that default
  // changes.
  ASSERT_FALSE(service_->database_cache_enabled());
  peer_.Script(R"({"/api/user/agent/conversation/v1/clear": {"body": {}}})");
  using Deletion = std::function<void(std::function<void(bool)>)>;
  // The lambdas hold a plain pointer, valid because the fixture's service_ outlives the table.
  auto* s = service_.get();
  const std::pair<const char*, Deletion> deletions[] = {
      {"all messages",
       [s](auto done) { s->DeleteAllChatMessages(kConv, std::move(done)); }},
      {"conversation",
       [s](auto done) {
         s->DeleteConversation("naQivTmsDa", {kConv}, std::move(done));
       }},
  };
  // Without a file first: once one is made it stays.
  for (bool file_exists : {false, true}) {
    for (const auto& [name, deletion] : deletions) {
      SCOPED_TRACE(std::string(name) + (file_exists ? " with" : " without") +
                   " a file");
      // Stores a row before each deletion, since the one before has emptied the file; otherwise
      // the second deletion would have nothing to remove.
      if (file_exists)
        Store();
      std::vector<bool> answers;
      deletion([&](bool ok) { answers.push_back(ok); });
      ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
      RunMain();
      // Comparing whole vectors checks two things at once: exactly one answer came, and it was
      // true.
      EXPECT_EQ(answers, std::vector<bool>{true});
      EXPECT_EQ(std::filesystem::exists(file_), file_exists);
      if (file_exists) {
        // Counted after the existence check, so that check sees only what the deletion did, not
        // what this query might do.
        EXPECT_EQ(StoredCount(), 0u);
      }
    }
  }
}

// A like is stored beside an existing file only: with the cache off it must
// not create one, or rows the user never cached would appear.
TEST_F(ConversationDataBizServiceImplTest, LikeWithCacheOffCreatesNoFile) {
  ASSERT_FALSE(service_->database_cache_enabled());
  // Joins two scripted paths into one JSON object: the detail reply for the load, then an empty
  // body for the like.
  peer_.Script(std::string("{\"") + kDetail + "\": " + DetailReply() +
               R"(, "/api/ai/suitable/c1": {"body": {}}})");
  std::vector<LoadConversationResult> loads;
  LoadConversationOptions options;
  options.limit = 20;
  options.order = "desc";
  service_->LoadConversation(
      kConv, options,
      [&](const LoadConversationResult& r) { loads.push_back(r); });
  ASSERT_TRUE(RunUntil([&] { return !loads.empty(); }));
  RunMain();
  // The like lands on a loaded answer, so its row is really written.
  ChatMessage* answer = conversation_->FindChatMessageByServerId("s2").message;
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(answer->GetContent(0), nullptr);

  std::vector<bool> liked;
  // The arguments match the page from DetailReply: "s2" has index 2, and 0 is its only content.
  service_->SetMessagesSuitable(kConv, "s2", 2, 0, 1,
                                [&](bool ok) { liked.push_back(ok); });
  ASSERT_TRUE(RunUntil([&] { return !liked.empty(); }));
  EXPECT_EQ(liked, std::vector<bool>{true});
  // The row's write has answered once its line is logged.
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("UpdateSuitableState update db result") > 0; }));
  // Checked only after the log line, because the like's answer alone does not show that the
  // database step has finished.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace kevda
