/*
 * Checks what one ModifySuitableState call sends to the scripted peer and which events come back.
 * The fixture writes events down as text lines, and each test scripts the reply before it calls
 * Modify, then compares events and request counts. The first test covers answered and refused
 * requests; the other two take the model down while its request is still unanswered.
 */
#include "quenmark/src/biz/src/chat/bizmodel/chat_suitable_biz_model_impl.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "quenmark/src/biz/src/chat/bizmodel/chat_type_models_fixture_for_test.h"

namespace tv::Chat {
namespace {

using Stub = ChatSuitableBizModelStub;
using test::OnMainLooper;
using namespace std::chrono_literals;

class ChatSuitableTest : public test::ChatTypeModelsTest {
 protected:
  // Modify and SuitableRequests name the same c1 and a1, so these ids have to change together.
  ChatSuitableTest() { AddPair("c1", "q1", "a1", 4); }

  // Subscribes to both events, writing them down in the order they come.
  void Watch() {
    OnMainLooper([&] {
      auto client = ChatSuitableBizModelProxy::Create();
      // A failed ASSERT leaves just this lambda; Watch itself still returns normally and the test
      // goes on.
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
          });
    });
  }
  void Modify(int32_t state) {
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
  // Returns a copy of what has come once count is reached or the wait runs out. A timeout thus
  // shows as a mismatch in the caller's comparison, and surplus events are in the copy too.
  std::vector<std::string> WaitEvents(size_t count) {
    base::threading::test::WaitUntil(
        [&] {
          std::lock_guard guard(lock_);
          return events_.size() >= count;
        },
        10000);
    // Taken only after the wait: the predicate locks the same non-recursive mutex, so holding it
    // across WaitUntil would deadlock.
    std::lock_guard guard(lock_);
    return events_;
  }
  size_t SuitableRequests() {
    size_t count = 0;
    // Adds 1 for a matching path and 0 otherwise, so other requests to the peer do not count.
    for (const auto& request : api_->peer.Requests())
      count += request["path"].AsString() == "/api/ai/suitable/c1";
    return count;
  }

  std::mutex lock_;
  std::vector<std::string> events_;
};

// reply is spliced into the peer's script as JSON; events is the exact list expected, in order.
struct Case {
  const char* name;
  const char* reply;
  int32_t state;
  std::vector<std::string> events;
};

// The caller's trace id and server index come back unchanged although only
// the conversation, message, content index and state are sent.
TEST_F(ChatSuitableTest, AnswerBecomesEvents) {
  // A success gives "changed" first and then "response". The refused case gives the response
  // alone, marked failed, and its error code stays 0 although the status is 500.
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
    // The expected events are already in; this pause lets a duplicate or late one arrive, which
    // the second comparison then catches.
    std::this_thread::sleep_for(100ms);
    OnMainLooper([] {});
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

// Uninitialised while its request is out: the answer reaches nobody, also
// not the subscribers of the model's next life.
TEST_F(ChatSuitableTest, RequestPendingAtUnInitFiresNothing) {
  // The delay keeps the request open while the model goes through UnInit and Init below.
  api_->peer.Script(
      R"({"/api/ai/suitable/c1": {"delay_ms": 300, "body": {}}})");
  Modify(1);
  OnMainLooper([] {
    kevda::TypeModel* model = TypeModelOf("kChatSuitable");
    ASSERT_NE(model, nullptr);
    // Both calls run in one looper task, and Watch subscribes after it, so whatever it records
    // would have reached the new life.
    model->UnInit();
    model->Init();
  });
  Watch();
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Without proof that the request went out, the empty event list at the end would prove nothing.
  while (SuitableRequests() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(SuitableRequests(), 1u);
  // Longer than the scripted 300 ms, so the reply has had time to come in before the events are
  // checked.
  std::this_thread::sleep_for(800ms);
  OnMainLooper([] {});
  std::lock_guard guard(lock_);
  EXPECT_TRUE(events_.empty());
}

// The model released with its request out (the provider does not UnInit):
// the answer must not run on the freed model.
TEST_F(ChatSuitableTest, RequestPendingAtReleaseRunsNothing) {
  api_->peer.Script(
      R"({"/api/ai/suitable/c1": {"delay_ms": 300, "body": {}}})");
  Modify(1);
  // Takes the runtime down with the reply outstanding. No events are compared afterwards; a
  // callback on the freed model would have to show itself as a crash or a memory checker's report.
  runtime_.UnInit();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (SuitableRequests() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(SuitableRequests(), 1u);
  std::this_thread::sleep_for(800ms);
  OnMainLooper([] {});
}

}  // namespace
}  // namespace tv::Chat
