// kChat asking a question for real: the conversation manager's in-memory
// conversation, the conversation services and the chat stream against the
// API peer on 127.0.0.1, as the chat page drives them.
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace tv::Chat {
namespace chat_biz_model_generation_test {
namespace test = ::tv::test;
namespace {

using Stub = ChatBizModelStub;
using base::json::JsonValue;

void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

class ChatGenerationTest : public ::testing::Test {
 protected:
  ChatGenerationTest() : peer_(api_.peer) {
    RegisterChatModels(runtime_.bindings());
    runtime_.Init("");
  }
  ~ChatGenerationTest() override {
    OnMain([&] {
      scope_.reset();
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
    });
  }

  // Every chat path of conversation "c1" answers with the answer events
  // after the id headers, in `pieces` parts `delay_ms` apart.
  void Script(int pieces, int delay_ms) {
    JsonValue reply = tv::test::AnswerReply();
    reply.SetJsonObject("pieces", pieces);
    reply.SetJsonObject("piece_delay_ms", delay_ms);
    JsonValue script(base::json::kJsonObject);
    script.SetJsonObject("/api/chat/c1", std::move(reply));
    peer_.Script(script.ToStyledString());
  }

  // Opens "c1" through the conversation manager, subscribes to what the
  // chat list reads and asks "hi".
  void Ask() {
    OnMain([&] {
      ASSERT_NE(kevda::ChatConversationManager::GetInstance()
                    ->GetOrCreateConversation("c1"),
                nullptr);
      std::optional<ChatBizModelProxy> client = ChatBizModelProxy::Create();
      ASSERT_TRUE(client.has_value());
      scope_.emplace();
      auto add = [this](std::string line) { events_.push_back(line); };
      client->SubscribeChatMessagesInsertEvent(
          *scope_, [add](const Stub::ChatMessagesInsertEvent& e) {
            for (const Message& m : e.messages)
              add("insert " + std::to_string(m.speaker));
          });
      client->SubscribeChatMessageEntityInsertEvent(
          *scope_, [add](const Stub::ChatMessageEntityInsertEvent& e) {
            if (e.entity.type == static_cast<int64_t>(EntityType::kText))
              add("text " + e.entity.text_entity.text);
          });
      client->SubscribeChatMessageEntityTextUpdateEvent(
          *scope_, [add](const Stub::ChatMessageEntityTextUpdateEvent& e) {
            add("edit " + e.insert_text);
          });
      client->SubscribeChatMessageStateUpdateEvent(
          *scope_, [add](const Stub::ChatMessageStateUpdateEvent& e) {
            add("state " + std::to_string(e.state));
          });
      Stub::GenerateMessageArgs args;
      args.conversation_id = "c1";
      args.options.prompt = "hi";
      args.options.external_header.event_input_type = "keyboard";
      args.options.external_header.event_chat_source = "home";
      job_ = client->GenerateMessage(*scope_, std::move(args));
      job_->OnResult([this](const Stub::GenerateMessageResult& r) {
        started_ = r.success;
      });
    });
  }

  bool WaitFor(const std::string& line) {
    return base::threading::test::WaitUntil(
        [&] {
          bool seen = false;
          OnMain([&] {
            for (const std::string& event : events_)
              seen = seen || event == line;
          });
          return seen;
        },
        20000);
  }

  std::vector<std::string> Events() {
    std::vector<std::string> copy;
    OnMain([&] { copy = events_; });
    return copy;
  }

  tv::test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  test::BizModelEnvForTest env_;
  test::ScopedTestRuntime runtime_;
  std::optional<kevda::AsyncScope> scope_;
  std::shared_ptr<
      kevda::AsyncJob<Stub::GenerateMessageResult, kevda::GenericError>>
      job_;
  bool started_ = false;
  std::vector<std::string> events_;
};

TEST_F(ChatGenerationTest, QuestionAndAnswerReachTheSubscriberInOrder) {
  ASSERT_TRUE(peer_.trusted());
  Script(1, 0);
  Ask();
  ASSERT_TRUE(WaitFor("state 4"))
      << ::testing::PrintToString(Events()) << peer_.Requests().size() << "\n"
      << env_.log().Text();
  std::vector<std::string> events = Events();
  // The question first, then the answer; the answer's text as it streamed.
  std::vector<std::string> expected_order = {"insert 1", "insert 0", "text Hel",
                                             "edit lo", "state 4"};
  auto at = events.begin();
  for (const std::string& line : expected_order) {
    at = std::find(at, events.end(), line);
    ASSERT_NE(at, events.end())
        << line << " in " << ::testing::PrintToString(events);
  }
  OnMain([&] { EXPECT_TRUE(started_); });

  std::vector<JsonValue> requests = peer_.Requests();
  auto chat = std::find_if(requests.begin(), requests.end(), [](auto& r) {
    return r["path"].AsString() == "/api/chat/c1";
  });
  ASSERT_NE(chat, requests.end());
  JsonValue body;
  const std::string text = (*chat)["body"].AsString();
  ASSERT_EQ(body.ParseFromJson(text.data(), text.size()), 0) << text;
  EXPECT_EQ(body["prompt"].AsString(), "hi");
  std::vector<std::string> event_headers;
  const JsonValue& headers = (*chat)["headers"];
  for (size_t i = 0; i < headers.Size(); ++i) {
    std::string name = headers[i][0].AsString();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name.rfind("x-event-", 0) == 0)
      event_headers.push_back(name + ": " + headers[i][1].AsString());
  }
  std::sort(event_headers.begin(), event_headers.end());
  EXPECT_EQ(event_headers,
            (std::vector<std::string>{"x-event-chat-source: home",
                                      "x-event-input-type: keyboard"}));
}

// Quitting while an answer streams: the provider releases kChat without
// UnInit, and the rest of the answer still reaches the conversation service.
TEST_F(ChatGenerationTest, QuittingWhileAnAnswerStreamsReachesNoFreedModel) {
  ASSERT_TRUE(peer_.trusted());
  Script(4, 400);
  Ask();
  ASSERT_TRUE(WaitFor("insert 0")) << ::testing::PrintToString(Events());
  OnMain([&] { scope_.reset(); });
  runtime_.UnInit();
  // The rest of the stream arrives with nobody listening at the service.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] {
        bool finished = false;
        OnMain([&] {
          kevda::ChatConversation* c1 =
              kevda::ChatConversationManager::GetInstance()->GetConversation(
                  "c1");
          kevda::IChatMessage* last = c1 ? c1->GetLastChatMessage() : nullptr;
          finished =
              last && last->GetState() == kevda::ChatMessageState::kFinished;
        });
        return finished;
      },
      20000));
}

}  // namespace
}  // namespace chat_biz_model_generation_test
}  // namespace tv::Chat
