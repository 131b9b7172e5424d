// The conversation service's cases' fixture: the chat paths of the API
// peer and a recording data service and listener, with the main looper on
// a thread of its own; and the answer and the line search the cases share.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
#include "kevda/services/conversation/conversation_biz_service_impl.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda::conversation_service_test {

using base::json::JsonValue;
using base::threading::test::OnMainLooper;
using test::HeaderOf;
using Lines = std::vector<std::string>;
// What the cases hear of a call: success and code, one per answer.
using Answers = std::vector<std::pair<bool, int32_t>>;

inline constexpr char kAnswerEvents[] =
    "data: {\"type\":\"text\",\"msg\":\"Hel\"}\n\n"
    "data: {\"type\":\"text\",\"msg\":\"lo\"}\n\n"
    "data: {\"type\":\"meta\",\"messageId\":\"ans_12\",\"index\":12,"
    "\"replyId\":\"q_11\",\"replyIndex\":11}\n\n"
    "data: [DONE]\n\n";

// The chat paths of the API peer, behind a.test, with a recording data
// service under id 31 and a recording listener on the conversation service.
// The services and conversations live on the main looper, which runs on a
// thread of its own as in production: the cases' steps run there (Step),
// and they wait here, with RunUntil asking there.
class ConversationBizServiceTest : public test::ConversationTest {
 protected:
  ConversationBizServiceTest()
      : ConversationTest(), peer_(log_.temp().Path("")) {
    utils::NetSettings net;
    net.production = {"a.test:" + std::to_string(peer_.port()), "web.test",
                      "lc.test", "q.test", ""};
    utils::SetNetSettingsForTest(net);
  }
  ~ConversationBizServiceTest() override {
    utils::SetNetSettingsForTest(saved_net_settings_);
  }

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    test::ConversationTest::SetUp();
    if (record_data_) {
      data_ = std::make_unique<test::ScopedBizService>(
          31, test::RecordingDataServiceFactory(calls_));
    }
    ASSERT_TRUE(Step([&] {
      ASSERT_NE(QueryConversationService(), nullptr);
      QueryConversationService()->AddListener(&listener_);
      conversation_ = manager()->CreateConversation("c");
      conversation_->SetAgentId("agent-1");
    }));
    Script(kAnswerEvents);
  }

  void TearDown() override {
    OnMain([] {
      if (ConversationService* service = QueryConversationService())
        service->AddListener(nullptr);
    });
    test::ConversationTest::TearDown();
    data_.reset();
  }

  // Every chat path answers with `events` after the id headers;
  // `pieces` > 1 sends them slowly. `others` (a JSON object) adds replies of
  // other paths.
  void Script(const std::string& events,
              int pieces = 1,
              const std::string& others = "{}") {
    const JsonValue reply = AnswerReply(events, pieces, pieces > 1 ? 3000 : 0);
    JsonValue script;
    ASSERT_EQ(script.ParseFromJson(others, others.size()), 0);
    for (const char* path : {"/api/chat/c", "/api/chat/repeat/c",
                             "/api/user/agent/conversation/continue",
                             "/api/chat/a%2F..%2Fb%3Fx%3D1",
                             "/api/chat/repeat/a%2F..%2Fb%3Fx%3D1"}) {
      script.SetJsonObject(path, reply);
    }
    peer_.Script(script.ToStyledString());
  }

  // A chat path's reply: `events` after the id headers, in `pieces` with
  // `piece_delay_ms` between them.
  static JsonValue AnswerReply(const std::string& events,
                               int pieces,
                               int piece_delay_ms) {
    JsonValue reply(base::json::kJsonObject);
    reply.SetJsonObject("text", events);
    JsonValue headers(base::json::kJsonObject);
    headers.SetJsonObject("x-query-msgid", "q_11");
    headers.SetJsonObject("x-answer-msgid", "ans_12");
    headers.SetJsonObject("x-traceid", "tr-1");
    reply.SetJsonObject("headers", std::move(headers));
    reply.SetJsonObject("pieces", pieces);
    reply.SetJsonObject("piece_delay_ms", piece_delay_ms);
    return reply;
  }

  static ConversationChatOptions Question(const std::string& prompt) {
    ConversationChatOptions options;
    options.prompt = prompt;
    options.headers = {{"x-event-input-type", "text"},
                       {"x-event-chat-source", "test"}};
    return options;
  }

  ConversationBizService* service() {
    ConversationBizService* service = QueryConversationBizService();
    EXPECT_NE(service, nullptr);
    return service;
  }

  // Runs `step` on the main looper (at once when already there); false when
  // it failed fatally there.
  bool Step(const std::function<void()>& step) {
    OnMain(step);
    return !HasFatalFailure();
  }

  // Generates on the main looper and gives the completion's answer.
  std::pair<bool, CommonChatServiceResult> Ask(
      const ConversationChatOptions& options,
      bool repeat = false,
      const std::string& id = "c") {
    std::pair<bool, CommonChatServiceResult> answer{false, {99, "unset"}};
    auto completion = [&answer](bool ok, const CommonChatServiceResult& r) {
      answer = {ok, r};
    };
    OnMain([&] {
      if (repeat)
        service()->RegenerateMessage(id, options, completion);
      else
        service()->GenerateMessage(id, options, completion);
    });
    return answer;
  }

  // Until the answer at the end has finished.
  bool WaitUntilIdle(ChatConversation* conversation) {
    return RunUntil([&] {
      IChatMessage* last = conversation->GetLastChatMessage();
      return conversation->state() == kConvIdle && last &&
             last->GetSpeaker() == ChatMessageSpeaker::kAi &&
             last->GetState() == ChatMessageState::kFinished;
    });
  }

  std::vector<JsonValue> ChatRequests() {
    std::vector<JsonValue> found;
    for (auto& request : peer_.Requests()) {
      if (request["path"].AsString().rfind("/api/", 0) == 0)
        found.push_back(std::move(request));
    }
    return found;
  }

  // False leaves the built-in data service under id 31.
  bool record_data_ = true;
  // The process's own settings (ctest's loopback hosts), for the cases after.
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  test::ApiPeer peer_;
  test::ScopedTestHosts hosts_;
  test::ScopedNetworkAdapters adapters_;
  std::shared_ptr<test::RecordingDataService::Calls> calls_ =
      std::make_shared<test::RecordingDataService::Calls>();
  std::unique_ptr<test::ScopedBizService> data_;
  test::RecordingConversationListener listener_;
  ChatConversation* conversation_ = nullptr;
};

inline size_t IndexOf(const Lines& lines,
                      const std::string& prefix,
                      size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0)
      return i;
  }
  return lines.size();
}

}  // namespace kevda::conversation_service_test
