// The conversation service with the chat database behind it: messages
// stored and cleared, images parsed, and answers continued after a reload.

#include "kevda/services/conversation/conversation_biz_service_impl.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/singleton.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/data/database/chat_message_db_operation.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/streaming_message_content.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_message_repository.h"
#include "kevda/services/conversation/conversation_biz_service_fixture_for_test.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda::conversation_service_test {
namespace {

class ConversationBizServiceStoreTest : public ConversationBizServiceTest {
 protected:
  ConversationBizServiceStoreTest() { record_data_ = false; }

  void SetUp() override {
    ConversationBizServiceTest::SetUp();
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "user-1";
    info["token"] = "token-1";
    PlatformLoginSucceeded(info);
    ASSERT_TRUE(
        RunUntil([] { return utils::GetCurrentAccountToken() == "token-1"; }));
    ASSERT_TRUE(GetCurrentUserDatabaseDirPath().has_value());
    file_ = *GetCurrentUserDatabaseDirPath() + "chat_message.db";
  }

  void TearDown() override {
    // The listener lives in this test; the runtime's end below takes the
    // service that holds it.
    OnMain([&] {
      if (ConversationService* service = QueryConversationService())
        service->RemoveListener(&listener_);
    });
    PlatformLogout();
    OnMain([] {
      ConversationDBOperation::GetInstance()->UnInitDatabaseManager();
    });
    RunMain();
    // The runtime is shut down before the singletons go: their end takes the
    // runtime's slot with it, and a runtime not shut down by then would run
    // on, its services still listening to the account, into the cases after.
    ConversationBizServiceTest::TearDown();
    base::DestroyScopeSingletons();
  }

  static std::string Record(const std::string& id, int64_t index, int status) {
    return std::string(R"({"conversationId":"c","id":")") + id +
           R"(","speaker":")" + (index % 2 == 0 ? "ai" : "human") +
           R"(","index":)" + std::to_string(index) + R"(,"status":)" +
           std::to_string(status) +
           R"(,"speechesV2":[{"traceID":"t","content":[{"type":"text","text":"Hel"}]}]})";
  }

  std::vector<ChatMessageData> StoredRows(const std::string& conversation_id) {
    std::optional<FetchConversationMessagesResponse> out;
    OnMain([&] {
      ChatMessageRepository::GetInstance()->QueryMessagesOfConversation(
          conversation_id, {0, 100},
          [&](FetchConversationMessagesResponse r) { out = std::move(r); });
    });
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return out ? out->messages : std::vector<ChatMessageData>();
  }

  std::string file_;
};

// The page names an unfinished newest answer: the load continues it over
// the chat stream in place of the fetched message.
TEST_F(ConversationBizServiceStoreTest,
       LoadMessageContinuesAnUnfinishedAnswer) {
  const std::string page =
      std::string(R"({"/api/user/agent/conversation/v1/detail": {"body": {)") +
      R"("agentId":"naQivTmsDa","chatModelId":"m1","hasMore":false,)" +
      R"("endConv":false,"convs":[)" + Record("s2", 2, 2) + "," +
      Record("s1", 1, 0) + "]}}}";
  Script(kAnswerEvents, 1, page);
  Answers answers;
  std::string answer_id;
  LoadOptions options;
  options.load_type = 1;
  OnMain([&] {
    service()->LoadMessage(
        "c", options, [&](bool ok, const CommonChatServiceResult& r) {
          answers.push_back({ok, r.code});
          answer_id = conversation_->GetLastChatMessage()->GetLocalId();
          // The continued answer streams now; the reload that follows its end
          // fails and leaves memory as it is.
          Script(
              kAnswerEvents, 1,
              R"({"/api/user/agent/conversation/v1/detail": {"status": 500}})");
        });
  });
  ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, (Answers{{true, 0}}));
  ASSERT_EQ(OnMainLooper([&] { return conversation_->GetChatMessageCount(); }),
            2u);
  ASSERT_TRUE(WaitUntilIdle(conversation_));

  ASSERT_TRUE(Step([&] {
    ASSERT_EQ(conversation_->GetChatMessageCount(), 2u);
    IChatMessage* continued = conversation_->GetLastChatMessage();
    EXPECT_EQ(continued->GetLocalId(), answer_id);
    EXPECT_EQ(continued->GetPairId(),
              conversation_->GetChatMessage(0)->GetLocalId());
    // The fetched answer made way for its continuation under the same id.
    const Lines lines = listener_.Take();
    const size_t removed = IndexOf(lines, "Removes " + answer_id);
    EXPECT_LT(removed, lines.size());
    EXPECT_LT(IndexOf(lines, "Insert 1 " + answer_id, removed), lines.size());
    EXPECT_EQ(
        dynamic_cast<IChatTextEntity*>(continued->GetContent(0)->GetEntity(0))
            ->GetText(),
        "Hello");
  }));
  const std::vector<JsonValue> requests = ChatRequests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"].AsString(),
            "/api/user/agent/conversation/v1/detail");
  EXPECT_EQ(requests[1]["path"].AsString(),
            "/api/user/agent/conversation/continue");
  for (size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["path"].AsString(),
              "/api/user/agent/conversation/v1/detail");
  }
  JsonValue body;
  const std::string text = requests[1]["body"].AsString();
  ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
  EXPECT_EQ(body["conversationId"].AsString(), "c");
  EXPECT_EQ(body["msgId"].AsString(), "s2");
  EXPECT_EQ(body["chatModelId"].AsString(), "m1");
}

TEST_F(ConversationBizServiceStoreTest, AsyncFileParseSendsOneImage) {
  struct Case {
    const char* name;
    const char* reply;
    bool success;
  };
  const Case cases[] = {
      {"prepared", R"({"body": {}})", true},
      {"refused", R"({"status": 500, "body": {}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.Script(std::string(R"({"/api/resource/asyncFileParse": )") + c.reply +
                 "}");
    peer_.ClearRequests();
    std::vector<bool> answers;
    // A signed address: its query is a credential and stays out of the log.
    OnMain([&] {
      service()->AsyncFileParse("model-1", "https://img.test/a.png?sig=S1GN",
                                "vision",
                                [&answers](bool ok) { answers.push_back(ok); });
    });
    ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
    RunMain();
    EXPECT_EQ(answers, std::vector<bool>{c.success});
    const std::vector<JsonValue> requests = ChatRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"].AsString(), "/api/resource/asyncFileParse");
    JsonValue body;
    const std::string text = requests[0]["body"].AsString();
    ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
    const JsonValue& items = body["resourceList"];
    ASSERT_EQ(items.Size(), 1u);
    EXPECT_EQ(items[0]["type"].AsString(), "image");
    EXPECT_EQ(items[0]["chatModelId"].AsString(), "model-1");
    EXPECT_EQ(items[0]["purpose"].AsString(), "vision");
    EXPECT_EQ(items[0]["resourceUrl"].AsString(),
              "https://img.test/a.png?sig=S1GN");
    EXPECT_EQ(log_.Count("S1GN"), 0u);
  }
  // No completion: the answer is only logged.
  const size_t logged = log_.Count("speed up result:");
  OnMain([&] {
    service()->AsyncFileParse("model-1", "https://img.test/a.png", "vision",
                              nullptr);
  });
  EXPECT_TRUE(
      RunUntil([&] { return log_.Count("speed up result:") > logged; }));
}

// With the cache off nothing creates the file, but rows already stored go
// with the memory.
TEST_F(ConversationBizServiceStoreTest, ClearMessageCacheEmptiesMemoryAndFile) {
  Answers answers;
  auto record = [&answers](bool ok, const CommonChatServiceResult& r) {
    answers.push_back({ok, r.code});
  };
  // Not in memory: an empty conversation is made, and no file.
  OnMain([&] { service()->ClearConversationMessageCache("absent", record); });
  ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, (Answers{{true, 0}}));
  ASSERT_TRUE(Step([&] {
    ChatConversation* made = manager()->GetConversation("absent");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetChatMessageCount(), 0u);
  }));
  EXPECT_FALSE(std::filesystem::exists(file_));

  // Held and stored.
  ChatMessageData row;
  row.conversation_id = "c";
  row.message_id = "s1";
  row.message_index = 1;
  row.speaker = "human";
  ChatSpeechData speech;
  speech.trace_id = "t";
  speech.contents = {{"text", R"({"type":"text","msg":"x"})"}};
  row.speeches = {speech};
  OnMain([&] {
    ChatMessageRepository::GetInstance()->InsertMessagesOfConversation({row});
  });
  ASSERT_EQ(StoredRows("c").size(), 1u);
  ASSERT_TRUE(Ask(Question("q")).first);
  ASSERT_TRUE(WaitUntilIdle(conversation_));
  answers.clear();
  // Memory is emptied in the call's own turn.
  uint64_t held = 1;
  OnMain([&] {
    service()->ClearConversationMessageCache("c", record);
    held = conversation_->GetChatMessageCount();
  });
  EXPECT_EQ(held, 0u);
  ASSERT_TRUE(RunUntil([&] { return !answers.empty(); }));
  EXPECT_EQ(answers, (Answers{{true, 0}}));
  EXPECT_TRUE(StoredRows("c").empty());
}

// A loopback port nothing listens on: a connection to it is refused.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (fd >= 0 &&
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0)
    close(fd);
  return port;
}

// The texts of a message's last content, entity by entity.
Lines TextsOf(const IChatMessage* message) {
  Lines texts;
  const IChatMessageContent* content = message->GetContent(-1);
  for (uint64_t i = 0; content && i < content->EntityCount(); ++i) {
    if (auto* text = dynamic_cast<IChatTextEntity*>(content->GetEntity(i)))
      texts.push_back(text->GetText());
  }
  return texts;
}

// An answer the server's newest page holds as unfinished ("Hel", status 2),
// loaded into memory and the chat database, and a continuation of it
// answered by `resume` (the continue path's script, JSON).
class ContinueAnswerTest : public ConversationBizServiceStoreTest {
 protected:
  // With the chat database cache on from the remote configuration, so that
  // the page's rows are stored.
  ContinueAnswerTest() {
    adapters_.config->Set("chat.list.enable_chat_db_cache_switch", true);
  }

  // The messages go before the sign-out: the account service tells of it
  // under its own lock, and a message's destruction looks a service up,
  // which takes the registry's lock in the opposite order to a first
  // look-up of the account service.
  void TearDown() override {
    OnMain([] { manager()->DestroyAllConversations(); });
    RunMain();
    ConversationBizServiceStoreTest::TearDown();
  }

  static std::string PageRecord(const std::string& id,
                                int64_t index,
                                int status,
                                const std::string& text) {
    return std::string(R"({"conversationId":"c","id":")") + id +
           R"(","speaker":")" + (index % 2 == 0 ? "ai" : "human") +
           R"(","index":)" + std::to_string(index) + R"(,"status":)" +
           std::to_string(status) +
           R"(,"speechesV2":[{"traceID":"t","content":[{"type":"text","msg":")" +
           text + R"("}]}]})";
  }

  void ScriptContinue(const std::string& resume) {
    peer_.Script(
        std::string(
            R"({"/api/user/agent/conversation/v1/detail": {"body": {)") +
        R"("agentId":"naQivTmsDa","chatModelId":"m1","hasMore":false,)" +
        R"("endConv":false,"convs":[)" + PageRecord("s2", 2, 2, "Hel") + "," +
        PageRecord("s1", 1, 0, "greet me") + "]}}," +
        R"("/api/user/agent/conversation/continue": )" + resume + "}");
  }

  // Loads the newest page as the continue road does and gives the
  // continuation's options.
  std::optional<ConversationContinueOptions> LoadUnfinished() {
    std::optional<LoadConversationResult> loaded;
    LoadOptions options;
    options.load_type = 1;
    OnMain([&] {
      conversation_->RemoveAllChatMessages();
      service()->LoadConversation(
          "c", options, [&](const LoadConversationResult& r) { loaded = r; });
    });
    EXPECT_TRUE(RunUntil([&] { return loaded.has_value(); }));
    if (!loaded || loaded->code != 1 || !loaded->need_continue ||
        OnMainLooper([&] { return conversation_->GetChatMessageCount(); }) !=
            2) {
      ADD_FAILURE() << "the unfinished answer did not load";
      return std::nullopt;
    }
    return loaded->continue_options;
  }

  // Until the conversation is idle again with a settled last answer.
  bool WaitSettled() {
    return RunUntil([&] {
      IChatMessage* last = conversation_->GetLastChatMessage();
      if (!last || conversation_->state() != kConvIdle)
        return false;
      const ChatMessageState state = last->GetState();
      return state == ChatMessageState::kFailed ||
             state == ChatMessageState::kFinished ||
             state == ChatMessageState::kStopped;
    });
  }

  // What the chat database holds of the unfinished answer.
  void ExpectStoredAsFetched() {
    const std::vector<ChatMessageData> rows = StoredRows("c");
    ASSERT_EQ(rows.size(), 2u);
    for (const ChatMessageData& row : rows) {
      if (row.message_id != "s2")
        continue;
      EXPECT_EQ(row.status, 2);
      ASSERT_EQ(row.speeches.size(), 1u);
      ASSERT_EQ(row.speeches[0].contents.size(), 1u);
      EXPECT_NE(row.speeches[0].contents[0].object_json.find("\"Hel\""),
                std::string::npos)
          << row.speeches[0].contents[0].object_json;
      EXPECT_EQ(row.speeches[0].contents[0].object_json.find("finished"),
                std::string::npos);
    }
  }
};

// A continuation that fails before it brings anything leaves the user the
// answer they had: its text, its ids, in memory and stored, now marked
// failed, with the server's word on why after the kept text.
TEST_F(ContinueAnswerTest, AContinueFailingBeforeAnyEventKeepsTheAnswer) {
  struct Case {
    const char* name;
    // The continue path's script; null: the server cannot be reached.
    const char* resume;
    Lines texts;
  };
  const Case cases[] = {
      {"refused with the envelope",
       R"({"status": 409, "body": {"code": 409,
           "message": "the answer is finished"}})",
       {"Hel", "the answer is finished"}},
      {"server error", R"({"status": 500, "text": ""})", {"Hel"}},
      {"closed before any event", R"({"text": ""})", {"Hel"}},
      {"network error", nullptr, {"Hel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptContinue(c.resume ? c.resume : "{}");
    std::optional<ConversationContinueOptions> resume = LoadUnfinished();
    ASSERT_TRUE(resume.has_value());
    ChatMessageIdentity was;
    Lines texts_before;
    OnMain([&] {
      IChatMessage* before = conversation_->GetLastChatMessage();
      was = {before->GetLocalId(),      before->GetServerId(),
             before->GetServerIndex(),  before->GetPairId(),
             before->GetServerPairId(), before->GetServerPairIndex()};
      texts_before = TextsOf(before);
    });
    ASSERT_EQ(texts_before, (Lines{"Hel"}));
    peer_.ClearRequests();
    utils::domain::StaticDomainsInterceptorImpl* domains =
        utils::domain::StaticDomainsInterceptorImpl::GetInstance();
    std::string api_host;
    bool continuing = false;
    OnMain([&] {
      api_host = domains->GetDomain(utils::domain::kApi);
      if (!c.resume) {
        domains->SetDomain(utils::domain::kApi,
                           "a.test:" + std::to_string(ClosedPort()));
      }
      continuing = service()->ContinueGenerate("c", *resume);
    });

    ASSERT_TRUE(continuing);
    ASSERT_TRUE(WaitSettled());
    OnMain([&] { domains->SetDomain(utils::domain::kApi, api_host); });
    if (c.resume) {
      ASSERT_EQ(ChatRequests().size(), 1u);
      EXPECT_EQ(ChatRequests()[0]["path"].AsString(),
                "/api/user/agent/conversation/continue");
    } else {
      EXPECT_TRUE(ChatRequests().empty());
    }
    ASSERT_TRUE(Step([&] {
      ASSERT_EQ(conversation_->GetChatMessageCount(), 2u);
      IChatMessage* after = conversation_->GetLastChatMessage();
      EXPECT_EQ(TextsOf(after), c.texts);
      EXPECT_EQ(after->GetState(), ChatMessageState::kFailed);
      EXPECT_EQ(after->GetLocalId(), was.local_id);
      EXPECT_EQ(after->GetServerId(), was.server_id);
      EXPECT_EQ(after->GetServerIndex(), was.server_index);
      EXPECT_EQ(after->GetPairId(), was.pair_id);
      EXPECT_EQ(after->GetServerPairId(), was.server_pair_id);
      EXPECT_EQ(after->GetServerPairIndex(), was.server_pair_index);
      EXPECT_EQ(conversation_->GetChatMessage(0)->GetPairId(), was.local_id);
      // Nothing streams any more: a new question is taken.
      EXPECT_EQ(conversation_->state(), kConvIdle);
    }));
    ExpectStoredAsFetched();
  }
}

// Once the continuation has brought some of the answer, it is the answer,
// even when it then fails.
TEST_F(ContinueAnswerTest, AContinueFailingAfterItsEventsReplacesTheAnswer) {
  ScriptContinue(R"({"text": "data: {\"type\":\"text\",\"msg\":\"Wor\"}\n\n",
                     "headers": {"x-query-msgid": "s1",
                                 "x-answer-msgid": "s2"}})");
  std::optional<ConversationContinueOptions> resume = LoadUnfinished();
  ASSERT_TRUE(resume.has_value());
  std::string local_id;
  bool continuing = false;
  OnMain([&] {
    local_id = conversation_->GetLastChatMessage()->GetLocalId();
    continuing = service()->ContinueGenerate("c", *resume);
  });

  ASSERT_TRUE(continuing);
  ASSERT_TRUE(WaitSettled());
  ASSERT_TRUE(Step([&] {
    ASSERT_EQ(conversation_->GetChatMessageCount(), 2u);
    IChatMessage* after = conversation_->GetLastChatMessage();
    EXPECT_EQ(after->GetLocalId(), local_id);
    EXPECT_EQ(TextsOf(after), (Lines{"Wor"}));
    EXPECT_EQ(after->GetState(), ChatMessageState::kFailed);
    EXPECT_NE(dynamic_cast<StreamingMessageContentImpl*>(after->GetContent(-1)),
              nullptr);
  }));
  ExpectStoredAsFetched();
}

}  // namespace
}  // namespace kevda::conversation_service_test
