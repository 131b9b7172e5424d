#include "kevda/services/conversation/conversation_data_biz_service_impl.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/singleton.h"
#include "base/variant/variant.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/chat_model_types.h"
#include "kevda/services/chat/data/database/chat_message_db_operation.h"
#include "kevda/services/conversation/chat_conversation.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/chat_message_repository.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda {
namespace conversation_data_biz_service_impl_test {
namespace {

constexpr char kConv[] = "c1";
constexpr char kDetail[] = "/api/user/agent/conversation/v1/detail";

// A detail page of the pairs up to `newest` (answers at even indexes),
// newest first.
std::string DetailReply(int delay_ms = 0, int newest = 2) {
  std::string convs;
  for (int index = newest; index >= 1; --index) {
    convs +=
        std::string(convs.empty() ? "" : ",") +
        R"({"conversationId":"c1","id":"s)" + std::to_string(index) +
        R"(","speaker":")" + (index % 2 == 0 ? "ai" : "human") +
        R"(","index":)" + std::to_string(index) +
        R"(,"status":0,"speechesV2":[{"traceID":"t","content":[{"type":"text","text":"x"}]}]})";
  }
  return std::string(R"({"delay_ms":)") + std::to_string(delay_ms) +
         R"(,"body":{"agentId":"naQivTmsDa",)" +
         R"("hasMore":true,"endConv":false,"convs":[)" + convs + "]}}";
}

// The service, the conversations and the chat database's answers live on
// the main looper, which runs on a thread of its own as in production: the
// cases call them there, in one task where nothing posted may run between
// two steps, and read them there.
class ConversationDataBizServiceImplTest : public test::ApiClientTest {
 protected:
  ConversationDataBizServiceImplTest() : ApiClientTest() {}

  void SetUp() override {
    test::ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(peer_.port()));
    SignIn("user-1", "token-1");
    ASSERT_TRUE(GetCurrentUserDatabaseDirPath().has_value());
    file_ = *GetCurrentUserDatabaseDirPath() + "chat_message.db";
    OnMain([&] {
      service_ = std::make_shared<ConversationDataBizServiceImpl>();
      conversation_ =
          ChatConversationManager::GetInstance()->CreateConversation(kConv);
    });
  }

  void TearDown() override {
    OnMain([&] {
      service_.reset();
      ChatConversationManager::GetInstance()->DestroyAllConversations();
      ConversationDBOperation::GetInstance()->UnInitDatabaseManager();
    });
    RunMain();
    // The runtime first: the singletons' end takes the runtime's slot with
    // it, and a runtime not shut down by then would run on, its services
    // still listening to the account, into the cases after.
    test::ApiClientTest::TearDown();
    base::DestroyScopeSingletons();
  }

  void Store() {
    ChatMessageData record;
    record.conversation_id = kConv;
    record.message_id = "s1";
    record.message_index = 1;
    record.speaker = "human";
    ChatSpeechData speech;
    speech.trace_id = "t";
    speech.contents = {{"text", R"({"type":"text","msg":"x"})"}};
    record.speeches = {speech};
    OnMain([&] {
      ChatMessageRepository::GetInstance()->InsertMessagesOfConversation(
          {record});
    });
    StoredCount();  // a query behind the write answers after it
  }

  std::vector<ChatMessageData> StoredRows() {
    // Set on the main looper, read there by RunUntil.
    std::optional<FetchConversationMessagesResponse> out;
    OnMain([&] {
      ChatMessageRepository::GetInstance()->QueryMessagesOfConversation(
          kConv, {0, 100},
          [&](FetchConversationMessagesResponse r) { out = std::move(r); });
    });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return FromMain(
        [&] { return out ? out->messages : std::vector<ChatMessageData>(); });
  }
  size_t StoredCount() { return StoredRows().size(); }

  LoadConversationResult Load(bool skip_local_cache = false) {
    LoadConversationOptions options;
    options.limit = 20;
    options.order = "desc";
    options.skip_local_cache = skip_local_cache;
    // Filled on the main looper, read there.
    std::vector<LoadConversationResult> answers;
    OnMain([&] {
      service_->LoadConversation(
          kConv, options,
          [&](const LoadConversationResult& r) { answers.push_back(r); });
    });
    EXPECT_TRUE(RunUntil([&] { return !answers.empty(); }));
    RunMain();
    const std::vector<LoadConversationResult> got =
        FromMain([&] { return answers; });
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? LoadConversationResult() : got.front();
  }
  uint64_t MessageCount() {
    return FromMain([&] { return conversation_->GetChatMessageCount(); });
  }
  bool CacheEnabled() {
    return FromMain([&] { return service_->database_cache_enabled(); });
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
  OnMain([&] {
    service_->LoadConversation(
        kConv, options,
        [&](const LoadConversationResult& r) { answers.push_back(r); });
  });
  ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
  RunMain();
  const std::vector<LoadConversationResult> got =
      FromMain([&] { return answers; });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 1);
  EXPECT_EQ(MessageCount(), 2u);
  EXPECT_TRUE(FromMain([&] { return conversation_->has_more_message(); }));
  // With the cache off the page is not written and no file is made.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// With the cache off a deletion still clears an existing file, so the rows
// cannot come back once the cache is turned on, and it creates none.
TEST_F(ConversationDataBizServiceImplTest, DeletionsWithCacheOffReachFile) {
  ASSERT_FALSE(CacheEnabled());
  peer_.Script(
      R"({"/api/user/agent/conversation/v1/clear": {"body": {}},)"
      R"( "/api/user/agent/conversation/message/delete": {"body": {}}})");
  using Deletion = std::function<void(std::function<void(bool)>)>;
  auto* s = service_.get();
  ChatConversation* conversation = conversation_;
  const std::pair<const char*, Deletion> deletions[] = {
      {"stored message",
       [s, conversation](auto done) {
         // The stored question is in memory too, as after a load; the
         // data service leaves memory to its caller.
         if (!conversation->FindChatMessageById("q1").message) {
           std::unique_ptr<ChatMessage> message = MakeChatMessage(kConv, "q1");
           message->SetServerId("s1");
           conversation->AppendChatMessage(std::move(message));
         }
         s->DeleteChatMessages(kConv, {"q1"}, std::move(done));
       }},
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
      if (file_exists)
        Store();
      // Each deletion is asked on the main looper and answers there.
      std::vector<bool> answers;
      OnMain([&] { deletion([&](bool ok) { answers.push_back(ok); }); });
      ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
      RunMain();
      EXPECT_EQ(FromMain([&] { return answers; }), std::vector<bool>{true});
      EXPECT_EQ(std::filesystem::exists(file_), file_exists);
      if (file_exists) {
        EXPECT_EQ(StoredCount(), 0u);
      }
    }
  }
}

// A like is stored beside an existing file only: with the cache off it must
// not create one, or rows the user never cached would appear.
TEST_F(ConversationDataBizServiceImplTest, LikeWithCacheOffCreatesNoFile) {
  ASSERT_FALSE(CacheEnabled());
  peer_.Script(std::string("{\"") + kDetail + "\": " + DetailReply() +
               R"(, "/api/ai/suitable/c1": {"body": {}}})");
  std::vector<LoadConversationResult> loads;
  LoadConversationOptions options;
  options.limit = 20;
  options.order = "desc";
  OnMain([&] {
    service_->LoadConversation(
        kConv, options,
        [&](const LoadConversationResult& r) { loads.push_back(r); });
  });
  ASSERT_TRUE(RunUntil([&] { return !loads.empty(); }));
  RunMain();
  // The like lands on a loaded answer, so its row is really written.
  ChatMessage* answer = FromMain(
      [&] { return conversation_->FindChatMessageByServerId("s2").message; });
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(FromMain([&] { return answer->GetContent(0); }), nullptr);

  std::vector<bool> liked;
  OnMain([&] {
    service_->SetMessagesSuitable(kConv, "s2", 2, 0, 1,
                                  [&](bool ok) { liked.push_back(ok); });
  });
  ASSERT_TRUE(RunUntil([&] { return !liked.empty(); }));
  EXPECT_EQ(FromMain([&] { return liked; }), std::vector<bool>{true});
  // The row's write has answered once its line is logged.
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("UpdateSuitableState update db result") > 0; }));
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// A stop, answered or refused by the server, forgets the page load still
// running, so its late page cannot land in memory or answer its caller.
TEST_F(ConversationDataBizServiceImplTest, StopForgetsTheRunningLoad) {
  struct Case {
    const char* name;
    const char* reply;
    bool success;
  };
  const Case cases[] = {
      {"accepted", R"({"body": {}})", true},
      {"refused", R"({"status": 500, "body": {}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Script(std::string("{\"") + kDetail + "\": " + DetailReply(1500) +
                 R"(, "/api/stop/chat/c1": )" + c.reply + "}");
    // The stop is sent first and answers first, while the load waits for
    // its page.
    std::vector<bool> stopped;
    std::vector<LoadConversationResult> loads;
    LoadConversationOptions options;
    options.limit = 20;
    options.order = "desc";
    size_t dropped = 0;
    OnMain([&] {
      service_->StopChatMessages(kConv,
                                 [&](bool ok) { stopped.push_back(ok); });
      service_->LoadConversation(
          kConv, options,
          [&](const LoadConversationResult& r) { loads.push_back(r); });
      dropped = log_.Count("cgi callback task is canceled:c1");
    });
    ASSERT_TRUE(RunUntil([&] { return !stopped.empty(); }));
    EXPECT_EQ(FromMain([&] { return stopped; }), std::vector<bool>{c.success});
    EXPECT_TRUE(FromMain([&] { return loads.empty(); }));
    ASSERT_TRUE(RunUntil([&] {
      return log_.Count("cgi callback task is canceled:c1") > dropped;
    }));
    RunMain();
    EXPECT_TRUE(FromMain([&] { return loads.empty(); }));
    EXPECT_EQ(MessageCount(), 0u);
  }
}

// The extension text reaches its caller as the server gave it, also when
// the service went away while the request travelled.
TEST_F(ConversationDataBizServiceImplTest, ExtInfoReachesItsCaller) {
  constexpr char kExt[] = "/api/user/agent/conversation/getChatModelExtInfo";
  struct Case {
    const char* name;
    std::string reply;
    bool destroy_service;
    bool success;
    std::string ext_info;
  };
  const Case cases[] = {
      {"answered",
       R"({"body": {"code": 200, "message": "ok",)"
       R"( "data": {"chat_model_ext_info": "{\"deepThink\":1}"}}})",
       false, true, R"({"deepThink":1})"},
      {"server error", R"({"status": 500, "body": {}})", false, false, ""},
      {"service gone",
       R"({"delay_ms": 300, "body": {"code": 0,)"
       R"( "data": {"chat_model_ext_info": "x"}}})",
       true, true, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Script(std::string("{\"") + kExt + "\": " + c.reply + "}");
    std::vector<std::pair<bool, std::string>> answers;
    OnMain([&] {
      if (!service_)
        service_ = std::make_shared<ConversationDataBizServiceImpl>();
      service_->FetchConversationExtInfo(
          kConv, [&](bool ok, const std::string& ext_info) {
            answers.push_back({ok, ext_info});
          });
      if (c.destroy_service)
        service_.reset();
    });
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    RunMain();
    EXPECT_EQ(
        FromMain([&] { return answers; }),
        (std::vector<std::pair<bool, std::string>>{{c.success, c.ext_info}}));
  }
}

constexpr char kCacheSwitch[] = "chat.list.enable_chat_db_cache_switch";

// The service as the runtime starts it: listening to the remote cache switch
// and to the account.
class ConversationDataBizServiceSwitchTest
    : public ConversationDataBizServiceImplTest {
 protected:
  void SetUp() override {
    ConversationDataBizServiceImplTest::SetUp();
    OnMain([&] { service_->OnInit(); });
  }

  void TearDown() override {
    OnMain([&] {
      if (service_)
        service_->OnUnInit();
    });
    ConversationDataBizServiceImplTest::TearDown();
  }

  // The remote configuration reports the change; it reaches the service on
  // the main looper.
  void SetCacheSwitch(bool on) {
    adapters_.config->Set(kCacheSwitch, on);
    adapters_.config->Fire(kCacheSwitch, kCacheSwitch);
    EXPECT_TRUE(
        RunUntil([&] { return service_->database_cache_enabled() == on; }));
  }

  size_t Opened() const { return log_.Count("init database manager db dir:"); }
  size_t Closed() const { return log_.Count("UnInit db"); }
  // Answers of the chat database to page loads.
  size_t DatabaseAnswers() const {
    return log_.Count("[SSE Load] db callback [c1][");
  }
};

TEST_F(ConversationDataBizServiceSwitchTest,
       SwitchDecidesWhetherTheFileIsUsed) {
  // Off until the configuration says otherwise: no file is read, written or
  // made.
  EXPECT_FALSE(CacheEnabled());
  peer_.Script(std::string("{\"") + kDetail + "\": " + DetailReply() + "}");
  ASSERT_EQ(Load().code, 1);
  EXPECT_EQ(DatabaseAnswers(), 0u);
  EXPECT_FALSE(std::filesystem::exists(file_));

  // On: the database is opened and asked beside the server, and the page is
  // written.
  const size_t opened = Opened();
  SetCacheSwitch(true);
  EXPECT_EQ(Opened(), opened + 1);
  ASSERT_EQ(Load().code, 1);
  ASSERT_TRUE(RunUntil([&] { return DatabaseAnswers() == 1u; }));
  EXPECT_TRUE(std::filesystem::exists(file_));
  EXPECT_EQ(StoredCount(), 2u);

  // A load from the server only leaves the database unasked; the count
  // query queues behind any read the load would have made.
  ASSERT_EQ(Load(/*skip_local_cache=*/true).code, 1);
  EXPECT_EQ(StoredCount(), 2u);
  EXPECT_EQ(DatabaseAnswers(), 1u);

  // Off again: closed, neither asked nor written, and the stored rows stay.
  const size_t closed = Closed();
  SetCacheSwitch(false);
  EXPECT_EQ(Closed(), closed + 1);
  peer_.Script(std::string("{\"") + kDetail + "\": " + DetailReply(0, 4) + "}");
  ASSERT_EQ(Load().code, 1);
  EXPECT_EQ(MessageCount(), 4u);
  EXPECT_EQ(StoredCount(), 2u);
  EXPECT_EQ(DatabaseAnswers(), 1u);

  // On once more: the database is asked again and takes the page.
  SetCacheSwitch(true);
  ASSERT_EQ(Load().code, 1);
  ASSERT_TRUE(RunUntil([&] { return DatabaseAnswers() == 2u; }));
  EXPECT_EQ(StoredCount(), 4u);
}

// Logout closes the database whatever the switch and empties memory; login
// opens it only while the switch is on.
TEST_F(ConversationDataBizServiceSwitchTest, LoginAndLogoutFollowTheSwitch) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    SetCacheSwitch(on);
    ASSERT_NE(FromMain([] {
                return ChatConversationManager::GetInstance()
                    ->GetOrCreateConversation(kConv);
              }),
              nullptr);
    const size_t opened = Opened();
    const size_t closed = Closed();
    const size_t logouts = log_.Count("user logout");
    PlatformLogout();
    ASSERT_TRUE(RunUntil([&] { return log_.Count("user logout") > logouts; }));
    // With the switch off it was closed already.
    EXPECT_EQ(Closed(), closed + (on ? 1 : 0));
    EXPECT_EQ(
        FromMain([] {
          return ChatConversationManager::GetInstance()->GetConversation(kConv);
        }),
        nullptr);
    EXPECT_EQ(CacheEnabled(), on);

    const size_t logins = log_.Count("user login");
    SignIn("user-1", "token-1");
    ASSERT_TRUE(RunUntil([&] { return log_.Count("user login") > logins; }));
    EXPECT_EQ(Opened(), opened + (on ? 1 : 0));
    EXPECT_EQ(CacheEnabled(), on);
  }

  // Stopped: neither the switch nor the account reaches it any more.
  OnMain([&] { service_->OnUnInit(); });
  EXPECT_EQ(adapters_.config->ListenerOf(kCacheSwitch), nullptr);
  OnMain([&] {
    conversation_ =
        ChatConversationManager::GetInstance()->CreateConversation(kConv);
  });
  const size_t logouts = log_.Count("user logout");
  PlatformLogout();
  RunMain();
  EXPECT_EQ(log_.Count("user logout"), logouts);
  EXPECT_NE(
      FromMain([] {
        return ChatConversationManager::GetInstance()->GetConversation(kConv);
      }),
      nullptr);
  adapters_.config->Set(kCacheSwitch, true);
  adapters_.config->Fire(kCacheSwitch, kCacheSwitch);
  RunMain();
  EXPECT_FALSE(CacheEnabled());
}

// The shell reports sign-outs and sign-ins on a thread of its own: the
// service acts on them on the main looper, where the database and the
// conversations are used, and not on the reporting thread.
TEST_F(ConversationDataBizServiceSwitchTest,
       AccountEventsOffTheMainLooperAreHandledOnIt) {
  SetCacheSwitch(true);
  auto* conversations = ChatConversationManager::GetInstance();
  ASSERT_NE(
      FromMain([&] { return conversations->GetOrCreateConversation(kConv); }),
      nullptr);
  const size_t closed = Closed();
  size_t closed_at_once = 0;
  bool kept_at_once = false;
  // The report comes from a thread of its own while the main looper is held
  // in this task: nothing of it may have happened on the reporting thread.
  OnMain([&] {
    std::thread([] { PlatformLogout(); }).join();
    closed_at_once = Closed();
    kept_at_once = conversations->GetConversation(kConv) != nullptr;
  });
  EXPECT_EQ(closed_at_once, closed);
  EXPECT_TRUE(kept_at_once);
  ASSERT_TRUE(RunUntil([&] { return Closed() == closed + 1; }));
  EXPECT_EQ(FromMain([&] { return conversations->GetConversation(kConv); }),
            nullptr);

  const size_t opened = Opened();
  size_t opened_at_once = 0;
  OnMain([&] {
    std::thread([] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      PlatformLoginSucceeded(info);
    }).join();
    opened_at_once = Opened();
  });
  EXPECT_EQ(opened_at_once, opened);
  ASSERT_TRUE(RunUntil([&] { return Opened() == opened + 1; }));
}

// With the cache on a mark reaches the server (as the index before the
// message's), the marked content in memory and its stored row.
TEST_F(ConversationDataBizServiceSwitchTest, SuitableMarksServerMemoryAndRow) {
  SetCacheSwitch(true);
  peer_.Script(std::string("{\"") + kDetail + "\": " + DetailReply() + "}");
  ASSERT_EQ(Load().code, 1);
  ChatMessage* answer = FromMain(
      [&] { return conversation_->FindChatMessageByServerId("s2").message; });
  ASSERT_NE(answer, nullptr);
  struct Case {
    const char* name;
    const char* reply;
    int64_t suitable;
    bool success;
    int64_t flags;
    int64_t stored;
  };
  const Case cases[] = {
      {"like", R"({"body": {}})", 1, true, kContentFlagLike, 1},
      {"dislike", R"({"body": {}})", -1, true, kContentFlagDislike, -1},
      // Refused: memory and the row keep the dislike.
      {"refused", R"({"status": 500, "body": {}})", 1, false,
       kContentFlagDislike, -1},
      {"cleared", R"({"body": {}})", 0, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Script(std::string(R"({"/api/ai/suitable/c1": )") + c.reply + "}");
    peer_.ClearRequests();
    const size_t rows_written =
        log_.Count("UpdateSuitableState update db result 1");
    std::vector<bool> answers;
    // Index 5 and the last content (-1), as the caller names them.
    OnMain([&] {
      service_->SetMessagesSuitable(kConv, "s2", 5, -1, c.suitable,
                                    [&](bool ok) { answers.push_back(ok); });
    });
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(FromMain([&] { return answers; }), std::vector<bool>{c.success});
    if (c.success) {
      ASSERT_TRUE(RunUntil([&] {
        return log_.Count("UpdateSuitableState update db result 1") >
               rows_written;
      }));
    }
    EXPECT_EQ(FromMain([&] {
                return answer->GetContent(-1)->flags() &
                       (kContentFlagLike | kContentFlagDislike);
              }),
              c.flags);
    int64_t stored = 99;
    for (const ChatMessageData& row : StoredRows()) {
      if (row.message_id == "s2" && !row.speeches.empty())
        stored = row.speeches.back().suitable;
    }
    EXPECT_EQ(stored, c.stored);

    const std::vector<base::json::JsonValue> requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    base::json::JsonValue body;
    const std::string text = requests[0]["body"].AsString();
    ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
    EXPECT_EQ(body["idx"].AsInteger(), 4);
    EXPECT_EQ(body["msg_idx"].AsInteger(), -1);
    EXPECT_EQ(body["suitable"].AsInteger(), c.suitable);
  }
}

// Only messages the server knows go into the request; it is sent even when
// none does, and never for a conversation that is not in memory.
TEST_F(ConversationDataBizServiceImplTest, MessageDeletionSendsServerIds) {
  constexpr char kDelete[] = "/api/user/agent/conversation/message/delete";
  OnMain([&] {
    std::unique_ptr<ChatMessage> sent = MakeChatMessage(kConv, "q1");
    sent->SetServerId("s1");
    conversation_->AppendChatMessage(std::move(sent));
    conversation_->AppendChatMessage(MakeChatMessage(kConv, "unsent"));
  });
  struct Case {
    const char* name;
    std::string conversation_id;
    std::vector<std::string> local_ids;
    const char* reply;
    bool success;
    // Empty when no request is to be sent.
    std::optional<std::vector<std::string>> sent_ids;
  };
  const Case cases[] = {
      {"known, unsent and missing",
       kConv,
       {"q1", "unsent", "absent"},
       R"({"body": {}})",
       true,
       std::vector<std::string>{"s1"}},
      {"none known",
       kConv,
       {"unsent", "absent"},
       R"({"body": {}})",
       true,
       std::vector<std::string>{}},
      {"refused",
       kConv,
       {"q1"},
       R"({"status": 500, "body": {}})",
       false,
       std::vector<std::string>{"s1"}},
      {"conversation not in memory",
       "gone",
       {"q1"},
       R"({"body": {}})",
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Script(std::string("{\"") + kDelete + "\": " + c.reply + "}");
    peer_.ClearRequests();
    std::vector<bool> answers;
    OnMain([&] {
      service_->DeleteChatMessages(c.conversation_id, c.local_ids,
                                   [&](bool ok) { answers.push_back(ok); });
    });
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    RunMain();
    EXPECT_EQ(FromMain([&] { return answers; }), std::vector<bool>{c.success});
    const std::vector<base::json::JsonValue> requests = peer_.Requests();
    ASSERT_EQ(requests.size(), c.sent_ids ? 1u : 0u);
    if (c.sent_ids) {
      base::json::JsonValue body;
      const std::string text = requests[0]["body"].AsString();
      ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
      EXPECT_EQ(body["cid"].AsString(), kConv);
      std::vector<std::string> ids;
      for (size_t i = 0; i < body["msgIds"].Size(); ++i)
        ids.push_back(body["msgIds"][i].AsString());
      EXPECT_EQ(ids, *c.sent_ids);
    }
  }
  // Memory is the caller's to trim.
  EXPECT_EQ(MessageCount(), 2u);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace conversation_data_biz_service_impl_test
}  // namespace kevda
