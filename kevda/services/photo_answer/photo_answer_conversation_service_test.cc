#include "kevda/services/photo_answer/photo_answer_conversation_service.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/conversation/conversation_biz_service.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/services/conversation/conversation_service.h"

namespace kevda {
namespace {

// The history service (id 31) whose loads the test answers by hand.
class ScriptedLoads : public ConversationDataBizService {
 public:
  struct Calls {
    std::vector<LoadConversationOptions> loads;
    std::vector<LoadCallback> callbacks;
  };
  explicit ScriptedLoads(std::shared_ptr<Calls> calls)
      : calls_(std::move(calls)) {}

  void OnInit() override {}
  void OnUnInit() override {}
  void LoadConversation(const std::string&,
                        const LoadConversationOptions& options,
                        LoadCallback callback) override {
    calls_->loads.push_back(options);
    calls_->callbacks.push_back(std::move(callback));
  }
  void DeleteChatMessages(const std::string&,
                          const std::vector<std::string>&,
                          BoolCallback callback) override {
    if (callback)
      callback(true);
  }
  void DeleteAllChatMessages(const std::string&,
                             BoolCallback callback) override {
    if (callback)
      callback(true);
  }
  void StopChatMessages(const std::string&, BoolCallback) override {}
  void DeleteConversation(const std::string&,
                          const std::vector<std::string>&,
                          BoolCallback) override {}
  void SetMessagesSuitable(const std::string&,
                           const std::string&,
                           int64_t,
                           int64_t,
                           int64_t,
                           BoolCallback) override {}
  void RemoveQueryingConversationState(const std::string&) override {}
  void FetchConversationExtInfo(const std::string&, ExtInfoCallback) override {}

 private:
  std::shared_ptr<Calls> calls_;
};

struct Outcome {
  int calls = 0;
  bool ok = false;
  int32_t code = 99;
  std::string message = "unset";
  bool need_generate = false;
};

// The services and the conversations live on the main looper, which runs on
// a thread of its own as in production: each step runs there, and what the
// history stand-in and the callback recorded is read here once it ran.
class PhotoAnswerConversationServiceTest : public test::ConversationTest {
 protected:
  PhotoAnswerConversationServiceTest() : ConversationTest() {}

  void SetUp() override {
    test::ConversationTest::SetUp();
    ServiceFactory factory;
    factory.make = [calls = calls_]() -> std::shared_ptr<Service> {
      return std::make_shared<ScriptedLoads>(calls);
    };
    factory.to_interface = [](Service* service) -> void* {
      return dynamic_cast<ConversationDataBizService*>(service);
    };
    data_ = std::make_unique<test::ScopedBizService>(31, std::move(factory));
    // The conversation service listens to the conversations and so keeps
    // their states, as in the application.
    bool found = false;
    OnMain([&] { found = QueryConversationService() != nullptr; });
    ASSERT_TRUE(found);
  }
  void TearDown() override {
    test::ConversationTest::TearDown();
    data_.reset();
  }

  // On the main looper only.
  static PhotoAnswerConversationService* service() {
    return QueryPhotoAnswerConversationService();
  }

  void Activate(const std::string& id, bool clear) {
    bool found = false;
    OnMain([&] {
      found = service() != nullptr;
      if (!found)
        return;
      service()->ActiveConversation(
          id, clear, [this](bool ok, const ActiveConversationResult& r) {
            ++outcome_.calls;
            outcome_.ok = ok;
            outcome_.code = r.code;
            outcome_.message = r.message;
            outcome_.need_generate = r.need_generate;
          });
    });
    ASSERT_TRUE(found);
    RunMain();
  }

  // Answers the only pending load, on the main looper as the history
  // service does.
  void AnswerLoad(const LoadConversationResult& result) {
    ASSERT_EQ(calls_->callbacks.size(), 1u);
    OnMain([&] {
      LoadCallback callback = std::move(calls_->callbacks[0]);
      calls_->callbacks.clear();
      callback(result);
    });
    RunMain();
  }

  using LoadCallback = ConversationDataBizService::LoadCallback;

  std::shared_ptr<ScriptedLoads::Calls> calls_ =
      std::make_shared<ScriptedLoads::Calls>();
  std::unique_ptr<test::ScopedBizService> data_;
  Outcome outcome_;
};

LoadConversationResult Loaded(int32_t code,
                              const std::string& message,
                              bool need_continue = false,
                              const std::string& continue_id = "nope") {
  LoadConversationResult result;
  result.code = code;
  result.message = message;
  result.need_continue = need_continue;
  result.continue_options.local_id = continue_id;
  return result;
}

// The outcome of one call for every situation the conversation can be in.
TEST_F(PhotoAnswerConversationServiceTest, OutcomesOfTheLoadPath) {
  struct Case {
    const char* name;
    // Prepares the conversation "p" before the call.
    void (*prepare)(ChatConversation*);
    std::optional<LoadConversationResult> load;  // none: no load expected
    bool ok;
    int32_t code;
    std::string message;
    bool need_generate;
  };
  const Case cases[] = {
      {"a new conversation, loaded empty", nullptr, Loaded(1, "loaded"), true,
       0, "loaded", true},
      {"loaded with messages",
       [](ChatConversation* c) {
         test::DrivenMessage m = test::MakeDrivenMessage("p", "a1", "ai");
         m.content->Open("t", "s", 1, "q", 0);
         m.content->Seal(ChatMessageState::kFinished);
         c->AppendChatMessage(std::move(m.message));
       },
       Loaded(1, "loaded"), true, 0, "loaded", false},
      {"the load failed", nullptr, Loaded(2, "server down"), false, 0,
       "server down", true},
      {"a load of the conversation is running", nullptr,
       Loaded(5, "conversation is loading"), false, 0,
       "conversation is loading", true},
      // Continuing reports whether the continuation started; here the
      // answer to continue is not the last message, so it did not.
      {"the server asks to continue", nullptr, Loaded(1, "loaded", true), false,
       0, "loaded", false},
      // Here it is the last answer, so its continuation starts.
      {"the unfinished last answer is continued",
       [](ChatConversation* c) {
         test::DrivenMessage m = test::MakeDrivenMessage("p", "a1", "ai");
         m.content->Open("t", "s", 1, "q", 0);
         m.content->Seal(ChatMessageState::kStopped);
         c->AppendChatMessage(std::move(m.message));
       },
       Loaded(1, "loaded", true, "a1"), true, 0, "loaded", false},
      {"an answer streams",
       [](ChatConversation* c) {
         test::DrivenMessage m = test::MakeDrivenMessage("p", "a1", "ai");
         c->AppendChatMessage(std::move(m.message));
         m.content->Open("t", "s", 1, "q", 0);
         m.content->ReceiveFirstDisplayMessage();
       },
       std::nullopt, true, 0, "message is generating", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnMain([&] {
      manager()->DestroyAllConversations();
      calls_->loads.clear();
      calls_->callbacks.clear();
      outcome_ = Outcome();
      if (c.prepare)
        c.prepare(manager()->GetOrCreateConversation("p"));
    });
    Activate("p", /*clear=*/false);
    ChatConversation* conversation = nullptr;
    OnMain([&] { conversation = manager()->GetConversation("p"); });
    ASSERT_NE(conversation, nullptr);
    if (c.load) {
      ASSERT_EQ(calls_->loads.size(), 1u);
      EXPECT_EQ(calls_->loads[0].agent_id, kDefaultAgentId);
      EXPECT_EQ(calls_->loads[0].limit, 20);
      EXPECT_EQ(calls_->loads[0].offset, 0);
      EXPECT_EQ(calls_->loads[0].order, "desc");
      EXPECT_EQ(outcome_.calls, 0);
      AnswerLoad(*c.load);
    } else {
      EXPECT_TRUE(calls_->loads.empty());
    }
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_EQ(outcome_.ok, c.ok);
    EXPECT_EQ(outcome_.code, c.code);
    EXPECT_EQ(outcome_.message, c.message);
    EXPECT_EQ(outcome_.need_generate, c.need_generate);
    std::string agent_id;
    OnMain([&] { agent_id = conversation->agent_id(); });
    EXPECT_EQ(agent_id, kDefaultAgentId);
  }
}

// Asking again clears the conversation's messages and loads nothing; the
// clearing's own outcome comes back.
TEST_F(PhotoAnswerConversationServiceTest, ClearingLoadsNothing) {
  ChatConversation* conversation = nullptr;
  OnMain([&] {
    conversation = manager()->GetOrCreateConversation("p");
    test::DrivenMessage m = test::MakeDrivenMessage("p", "a1", "ai");
    conversation->AppendChatMessage(std::move(m.message));
  });
  Activate("p", /*clear=*/true);
  EXPECT_TRUE(calls_->loads.empty());
  uint64_t count = 1;
  OnMain([&] { count = conversation->GetChatMessageCount(); });
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(outcome_.calls, 1);
  EXPECT_TRUE(outcome_.ok);
  EXPECT_EQ(outcome_.code, 0);
  EXPECT_TRUE(outcome_.need_generate);
  EXPECT_EQ(log_.Count("clear conversation cache, no need to load "
                       "conversation"),
            1u);
}

// Without the conversation service nothing can be prepared, but the caller
// still hears once, on both paths.
TEST_F(PhotoAnswerConversationServiceTest,
       WithoutTheConversationServiceTheCallerHears) {
  test::ScopedBizService none(34, ServiceFactory());
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear);
    OnMain([&] { outcome_ = Outcome(); });
    Activate(clear ? "q" : "p", clear);
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.ok);
    EXPECT_EQ(outcome_.code, -1);
    EXPECT_FALSE(outcome_.need_generate);
  }
  EXPECT_TRUE(calls_->loads.empty());
}

}  // namespace
}  // namespace kevda
