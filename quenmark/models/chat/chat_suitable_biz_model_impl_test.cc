#include "quenmark/models/chat/chat_suitable_biz_model_impl.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "quenmark/models/chat/chat_type_models_fixture_for_test.h"

namespace tv::Chat {
namespace chat_suitable_biz_model_impl_test {
namespace {

using Stub = ChatSuitableBizModelStub;
using test::OnMainLooper;

class ChatSuitableTest : public test::ChatTypeModelsTest {
 protected:
  ChatSuitableTest() { AddPair("c1", "q1", "a1", 4); }

  // Subscribes to both events, writing them down in the order they come.
  void Watch() {
    OnMainLooper([&] {
      auto client = ChatSuitableBizModelProxy::Create();
      ASSERT_TRUE(client);
      scope_ = std::make_unique<kevda::AsyncScope>();
      client->SubscribeStateChangedEvent(
          *scope_, [&](const Stub::StateChangedEvent& e) {
            std::lock_guard guard(lock_);
            events_.push_back("changed " + e.msg_id + " " +
                              std::to_string(e.state));
          });
      client->SubscribeModifyStateReponseEvent(
          *scope_, [&](const Stub::ModifyStateReponseEvent& e) {
            std::lock_guard guard(lock_);
            events_.push_back("response " + e.message.conversation_id + " " +
                              e.message.msg_id + " " + e.message.ref_id + " " +
                              std::to_string(e.message.index) + " " +
                              std::to_string(e.message.aux_index) + " " +
                              std::to_string(e.state) + " " +
                              (e.response.success ? "ok" : "failed") + " " +
                              std::to_string(e.response.error_code));
            response_texts_.push_back(e.response.message);
          });
    });
  }
  void Modify(int64_t state) {
    OnMainLooper([&] {
      auto client = ChatSuitableBizModelProxy::Create();
      ASSERT_TRUE(client);
      Stub::ModifySuitableStateArgs args;
      args.message.conversation_id = "c1";
      args.message.msg_id = "a1";
      args.message.ref_id = "trace-7";
      args.message.index = 0;
      args.message.aux_index = 77;
      args.state = state;
      client->ModifySuitableState(std::move(args));
    });
  }
  std::vector<std::string> WaitEvents(size_t count) {
    base::threading::test::WaitUntil(
        [&] {
          std::lock_guard guard(lock_);
          return events_.size() >= count;
        },
        10000);
    std::lock_guard guard(lock_);
    return events_;
  }
  // The conversation service has the server's answer to the suitability
  // request: it logs it on kevda's main looper before it hands it on.
  bool WaitAnswered() {
    return base::threading::test::WaitUntil(
        [&] {
          return env_.log().Count(
                     "SetMessagesSuitable 1 conversation_id [c1]") > 0;
        },
        10000);
  }
  static bool RunMainLooper() {
    return base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::MainLooper());
  }
  size_t SuitableRequests() {
    size_t count = 0;
    for (const auto& request : api_->peer.Requests())
      count += request["path"].AsString() == "/api/ai/suitable/c1";
    return count;
  }

  std::mutex lock_;
  std::vector<std::string> events_;
  // The message of each response event, in order.
  std::vector<std::string> response_texts_;
};

struct Case {
  const char* name;
  const char* reply;
  int32_t state;
  std::vector<std::string> events;
};

// The caller's trace id and server index come back unchanged although only
// the conversation, message, content index and state are sent.
TEST_F(ChatSuitableTest, AnswerBecomesEvents) {
  const Case cases[] = {
      {"like",
       R"({"body": {}})",
       1,
       {"changed a1 1", "response c1 a1 trace-7 0 77 1 ok 0"}},
      {"dislike",
       R"({"body": {}})",
       -1,
       {"changed a1 -1", "response c1 a1 trace-7 0 77 -1 ok 0"}},
      {"refused",
       R"({"status": 500, "body": {}})",
       1,
       {"response c1 a1 trace-7 0 77 1 failed 0"}},
  };
  Watch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock_);
      events_.clear();
    }
    api_->peer.Script(std::string(R"({"/api/ai/suitable/c1": )") + c.reply +
                      "}");
    api_->peer.ClearRequests();
    Modify(c.state);
    EXPECT_EQ(WaitEvents(c.events.size()), c.events);
    // The answer is told on kevda's main looper, the response event last:
    // a second event or a second request would be there once that looper
    // has run what the answer left behind.
    ASSERT_TRUE(RunMainLooper());
    EXPECT_EQ(WaitEvents(c.events.size()), c.events);
    ASSERT_EQ(SuitableRequests(), 1u);
    for (const auto& request : api_->peer.Requests()) {
      if (request["path"].AsString() != "/api/ai/suitable/c1")
        continue;
      base::json::JsonValue body;
      const std::string text = request["body"].AsString();
      ASSERT_EQ(body.ParseFromJson(text.data(), text.size()), 0) << text;
      EXPECT_EQ(body["suitable"].AsInteger(), c.state);
      // The content the like is for.
      EXPECT_EQ(body["msg_idx"].AsInteger(), 0) << text;
    }
  }
}

// The server takes a 32-bit mark: its bounds travel as they are, and a mark
// past them is refused before anything is sent, with the refusal in the log
// and told to the chat item as a failed response, so that it can settle its
// mark.
TEST_F(ChatSuitableTest, StateOutsideTheServersRangeIsRefused) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  struct Range {
    const char* name;
    int64_t state;
    bool sent;
  };
  const Range cases[] = {
      {"lowest", kMin, true},
      {"highest", kMax, true},
      {"just above", kMax + 1, false},
      {"just below", kMin - 1, false},
      {"far above", std::numeric_limits<int64_t>::max(), false},
      {"far below", std::numeric_limits<int64_t>::min(), false},
      // Would read as a like once cut to 32 bits.
      {"a like past the bound", (int64_t{1} << 32) + 1, false},
  };
  constexpr char kSource[] = "chat_suitable_biz_model_impl";
  Watch();
  api_->peer.Script(R"({"/api/ai/suitable/c1": {"body": {}}})");
  for (const Range& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(lock_);
      events_.clear();
      response_texts_.clear();
    }
    api_->peer.ClearRequests();
    const size_t refusals = LogCount(kSource, "state out of range");
    Modify(c.state);
    const std::string state = std::to_string(c.state);
    if (c.sent) {
      EXPECT_EQ(WaitEvents(2),
                (std::vector<std::string>{
                    "changed a1 " + state,
                    "response c1 a1 trace-7 0 77 " + state + " ok 0"}));
    } else {
      EXPECT_EQ(WaitEvents(1),
                (std::vector<std::string>{"response c1 a1 trace-7 0 77 " +
                                          state + " failed -1"}));
    }
    // Whatever a request would have left behind has run once kevda's main
    // looper is idle: a refused mark leaves nothing.
    ASSERT_TRUE(RunMainLooper());
    EXPECT_EQ(SuitableRequests(), c.sent ? 1u : 0u);
    EXPECT_EQ(LogCount(kSource, "state out of range"),
              refusals + (c.sent ? 0 : 1));
    if (!c.sent) {
      // Nothing more than the one refusal, and no state change.
      std::lock_guard guard(lock_);
      EXPECT_EQ(events_.size(), 1u);
      EXPECT_EQ(response_texts_,
                (std::vector<std::string>{"state out of range"}));
    }
    for (const auto& request : api_->peer.Requests()) {
      if (request["path"].AsString() != "/api/ai/suitable/c1")
        continue;
      base::json::JsonValue body;
      const std::string text = request["body"].AsString();
      ASSERT_EQ(body.ParseFromJson(text.data(), text.size()), 0) << text;
      EXPECT_EQ(body["suitable"].AsInteger(), c.state);
    }
  }
}

// Uninitialised while its request is out: the answer reaches nobody, also
// not the subscribers of the model's next life.
TEST_F(ChatSuitableTest, RequestPendingAtUnInitFiresNothing) {
  api_->peer.Script(
      R"({"/api/ai/suitable/c1": {"delay_ms": 300, "body": {}}})");
  Modify(1);
  OnMainLooper([] {
    kevda::TypeModel* model = TypeModelOf("kChatSuitable");
    ASSERT_NE(model, nullptr);
    model->UnInit();
    model->Init();
  });
  Watch();
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return SuitableRequests() > 0; }, 10000));
  ASSERT_EQ(SuitableRequests(), 1u);
  // Once the answer is in, whatever it would still fire runs on kevda's
  // main looper.
  ASSERT_TRUE(WaitAnswered());
  ASSERT_TRUE(RunMainLooper());
  std::lock_guard guard(lock_);
  EXPECT_TRUE(events_.empty());
}

// The model released with its request out (the provider does not UnInit):
// the answer must not run on the freed model.
TEST_F(ChatSuitableTest, RequestPendingAtReleaseRunsNothing) {
  api_->peer.Script(
      R"({"/api/ai/suitable/c1": {"delay_ms": 300, "body": {}}})");
  Modify(1);
  runtime_.UnInit();
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return SuitableRequests() > 0; }, 10000));
  ASSERT_EQ(SuitableRequests(), 1u);
  // The conversation services are kevda's and stay: the answer reaches
  // them, and what they hand on to the freed models would run on kevda's
  // main looper.
  ASSERT_TRUE(WaitAnswered());
  ASSERT_TRUE(RunMainLooper());
}

}  // namespace
}  // namespace chat_suitable_biz_model_impl_test
}  // namespace tv::Chat
