// The generation road against the service stand-in (tools/service_standin)
// over TLS on 127.0.0.1, with kevda's main looper on its own thread as in
// the application: every conversation call is made there, the test thread
// only waits. These are the cases where the request is still on its way:
// refused before it leaves, or waiting for its response headers.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/chat_message_builder.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/conversation/conversation_biz_service.h"
#include "kevda/services/conversation/conversation_fixture_for_test.h"
#include "kevda/services/conversation/conversation_service.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;
using base::threading::LooperThread;
using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;

// A short answer, so that a replay ends quickly whatever the pacing.
constexpr char kRecording[] =
    "data: [MSGID:ans]\n\n"
    "data: {\"type\":\"text\",\"msg\":\"Hel\"}\n\n"
    "data: {\"type\":\"text\",\"msg\":\"lo\"}\n\n"
    "data: {\"type\":\"meta\",\"messageId\":\"ans\",\"index\":2,"
    "\"replyId\":\"q\",\"replyIndex\":1}\n\n"
    "data: [DONE]\n\n";

// The stand-in as a child of the test, with a certificate for the .test
// names signed by a CA that this process trusts. Its request record and
// its chat_road.json sit in `dir`.
class StandinPeer : public base::net::test::TestPeer {
 public:
  explicit StandinPeer(const std::string& dir)
      : TestPeer("tools/service_standin/service_standin.py", Prepare(dir)),
        dir_(dir) {}

  void Control(const std::string& json) const {
    const std::string path = dir_ + "/chat_road.json";
    std::ofstream(path + ".new", std::ios::trunc) << json;
    std::rename((path + ".new").c_str(), path.c_str());
  }
  std::vector<JsonValue> Record() const {
    std::ifstream in(dir_ + "/record.jsonl");
    std::vector<JsonValue> entries;
    for (std::string line; std::getline(in, line);) {
      JsonValue value;
      if (value.ParseFromJson(line.data(), line.size()) == 0)
        entries.push_back(std::move(value));
    }
    return entries;
  }
  // The entries of `kind` ("request" or "stream") for `path`.
  std::vector<JsonValue> Entries(const std::string& kind,
                                 const std::string& path) const {
    std::vector<JsonValue> out;
    for (JsonValue& entry : Record()) {
      if (entry["kind"].IsString() && entry["kind"].AsString() == kind &&
          entry["path"].AsString() == path) {
        out.push_back(std::move(entry));
      }
    }
    return out;
  }
  bool trusted() const { return trusted_; }

 private:
  static std::vector<std::string> Prepare(const std::string& dir) {
    const std::string p = dir + "/standin";
    std::ofstream(p + ".ext", std::ios::trunc)
        << "subjectAltName=DNS:a.test,IP:127.0.0.1\n";
    std::ofstream(dir + "/recording.txt", std::ios::trunc) << kRecording;
    const std::string ca_name =
        "standin-test-ca-" + dir.substr(dir.rfind('/') + 1);
    const bool made = kevda::test::MakeTestServerCertificate(p, ca_name);
    trusted_ = made && base::net::AddTrustedCaFile(p + "_ca.pem");
    return {"--cert",       p + "_cert.pem", "--key",
            p + "_key.pem", "--record",      dir + "/record.jsonl"};
  }

  static inline bool trusted_ = false;
  std::string dir_;
};

struct Answer {
  bool called = false;
  bool ok = false;
  int32_t code = 99;
  std::string message;
};

class ConversationGenerationStandinTest : public ::testing::Test {
 protected:
  ConversationGenerationStandinTest()
      : log_(/*start=*/false), peer_(log_.temp().Path("")) {
    utils::NetSettings net;
    net.production = {"a.test:" + std::to_string(peer_.port()), "web.test",
                      "lc.test", "q.test", ""};
    utils::SetNetSettingsForTest(net);
  }
  ~ConversationGenerationStandinTest() override {
    utils::SetNetSettingsForTest(saved_net_settings_);
  }

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    ASSERT_TRUE(peer_.trusted());
    peer_.Control(Control("[]"));
    // The runtime makes the loopers itself: the main looper gets its own
    // thread, as in the application. Loopers that an earlier fixture of this
    // program bound to this thread, and left behind, would be kept instead.
    if (auto main = LooperThread::MainLooper(); main && main->IsCurrent())
      LooperThread::UnInitializeLoopers();
    test::StartRuntimeForTest(log_);
    ASSERT_FALSE(LooperThread::MainLooper()->IsCurrent());
    const bool ready = OnMainLooper([this] {
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      PlatformLoginSucceeded(info);
      ConversationService* hub = QueryConversationService();
      if (!hub || !QueryConversationBizService())
        return false;
      hub->AddListener(&listener_);
      ChatConversationManager::GetInstance()
          ->CreateConversation("c")
          ->SetAgentId("agent-1");
      return true;
    });
    ASSERT_TRUE(ready);
    ASSERT_TRUE(Until([] {
      return OnMainLooper(
          [] { return utils::GetCurrentAccountToken() == "token-1"; });
    }));
  }

  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([] {
      if (ConversationService* hub = QueryConversationService())
        hub->AddListener(nullptr);
      ChatConversationManager::GetInstance()->DestroyAllConversations();
      PlatformLogout();
    }));
    Runtime::ShutdownRuntime();
    // With the loopers gone nothing uses them any more.
    base::DestroyScopeSingletons();
  }

  // chat_road.json: the recording of this test, `chat` the steps of the
  // conversation's chat requests in turn.
  std::string Control(const std::string& chat) const {
    return R"({"recording": ")" + log_.temp().Path("recording.txt") +
           R"(", "record_bodies": true, "chat": )" + chat + "}";
  }

  static ConversationChatOptions Question(const std::string& prompt) {
    ConversationChatOptions options;
    options.prompt = prompt;
    options.headers = {{"x-event-input-type", "text"},
                       {"x-event-chat-source", "test"}};
    return options;
  }

  // Asks on the main looper; the completion is called within the call.
  static Answer Ask(const ConversationChatOptions& options,
                    bool repeat = false) {
    return OnMainLooper([options, repeat] {
      Answer answer;
      auto completion = [&answer](bool ok, const CommonChatServiceResult& r) {
        answer = {true, ok, r.code, r.message};
      };
      ConversationBizService* service = QueryConversationBizService();
      if (repeat)
        service->RegenerateMessage("c", options, completion);
      else
        service->GenerateMessage("c", options, completion);
      return answer;
    });
  }

  static ChatConversation* Conversation() {
    return ChatConversationManager::GetInstance()->GetConversation("c");
  }
  static ChatConversationState State() {
    return OnMainLooper([] { return Conversation()->state(); });
  }
  static uint64_t Count() {
    return OnMainLooper([] { return Conversation()->GetChatMessageCount(); });
  }
  // The state of the message at `position` (-1: the last), or -1.
  static int MessageState(int64_t position = -1) {
    return OnMainLooper([position] {
      ChatConversation* conversation = Conversation();
      IChatMessage* message = position < 0
                                  ? conversation->GetLastChatMessage()
                                  : conversation->GetChatMessage(position);
      return message ? static_cast<int>(message->GetState()) : -1;
    });
  }
  static bool Until(const std::function<bool()>& done,
                    uint64_t limit_ms = 20000) {
    return base::threading::test::WaitUntil(done, limit_ms);
  }
  bool UntilIdleWith(ChatMessageState last) {
    return Until([last] {
      return OnMainLooper([last] {
        IChatMessage* message = Conversation()->GetLastChatMessage();
        return Conversation()->state() == kConvIdle && message &&
               message->GetState() == last;
      });
    });
  }
  std::vector<JsonValue> ChatRequests() const {
    return peer_.Entries("request", "/api/chat/c");
  }

  // The conversation oldest first, one "speaker server-id" line a message.
  static std::vector<std::string> Listed() {
    return OnMainLooper([] {
      std::vector<std::string> lines;
      ChatConversation* conversation = Conversation();
      const auto count =
          static_cast<int64_t>(conversation->GetChatMessageCount());
      for (int64_t i = 0; i < count; ++i) {
        IChatMessage* message = conversation->GetChatMessage(i);
        lines.push_back(
            std::string(message->GetSpeaker() == ChatMessageSpeaker::kHuman
                            ? "human "
                            : "ai ") +
            message->GetServerId());
      }
      return lines;
    });
  }

  // Waits until the reload of the newest page that an answer's end starts
  // has been answered: while one runs, another load of the conversation is
  // refused (5); the first let through is waited for in turn. A load
  // started while an earlier one is on its way, in the same second, could
  // take the earlier one's answer for its own and never hear its own.
  static bool Settle() {
    return Until([] {
      auto loaded = std::make_shared<std::promise<int32_t>>();
      RunOnMainLooper([loaded] {
        LoadOptions options;
        options.skip_local_cache = true;
        options.agent_id = "agent-1";
        QueryConversationBizService()->LoadConversation(
            "c", options, [loaded](const LoadConversationResult& r) {
              loaded->set_value(r.code);
            });
      });
      auto code = loaded->get_future();
      return code.wait_for(std::chrono::seconds(20)) ==
                 std::future_status::ready &&
             code.get() != 5;
    });
  }

  // Opens the conversation afresh, as a window that comes back to it does:
  // what it holds comes from the newest page of its history. The load's
  // code (1: the server's page was taken in), -1 when it never answered.
  int32_t Reopen(bool skip_local_cache) {
    auto loaded = std::make_shared<std::promise<int32_t>>();
    RunOnMainLooper([loaded, skip_local_cache] {
      // Closed as a window's close clears it: the conversation goes from
      // memory with any load of it still on its way.
      QueryConversationBizService()->Clear("c");
      ChatConversationManager::GetInstance()
          ->CreateConversation("c")
          ->SetAgentId("agent-1");
      LoadOptions options;
      options.skip_local_cache = skip_local_cache;
      options.agent_id = "agent-1";
      QueryConversationBizService()->LoadConversation(
          "c", options, [loaded](const LoadConversationResult& r) {
            loaded->set_value(r.code);
          });
    });
    auto code = loaded->get_future();
    if (code.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return -1;
    return code.get();
  }

  // The process's own settings (ctest's loopback hosts), for the cases after.
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  kevda::test::LogCaptureForTest log_;
  StandinPeer peer_;
  test::ScopedTestHosts hosts_;
  test::ScopedNetworkAdapters adapters_;
  test::RecordingConversationListener listener_;
};

// Another question, or the same one again, while the first answer waits
// for its response headers is refused and adds nothing; once that answer
// has ended the conversation takes the next question.
TEST_F(ConversationGenerationStandinTest, QuestionsWhileHeadersAreAwaited) {
  peer_.Control(Control(R"([{"mode": "late_head", "delay_ms": 3000}])"));
  const Answer first = Ask(Question("first"));
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(State(), kConvGenerating);
  EXPECT_EQ(MessageState(), static_cast<int>(ChatMessageState::kInit));
  ASSERT_TRUE(Until([&] { return ChatRequests().size() == 1; }));
  EXPECT_EQ(State(), kConvGenerating);
  EXPECT_EQ(MessageState(), static_cast<int>(ChatMessageState::kInit));

  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat ? "regenerate" : "generate");
    const Answer refused = Ask(Question("second"), repeat);
    EXPECT_TRUE(refused.called);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.code, -1);
    EXPECT_EQ(refused.message, "conversation is generating");
    EXPECT_EQ(Count(), 2u);
  }

  ASSERT_TRUE(UntilIdleWith(ChatMessageState::kFinished));
  EXPECT_EQ(ChatRequests().size(), 1u);
  EXPECT_TRUE(Ask(Question("third")).ok);
  ASSERT_TRUE(UntilIdleWith(ChatMessageState::kFinished));
  EXPECT_EQ(Count(), 4u);
  const std::vector<JsonValue> requests = ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"]["prompt"].AsString(), "third");
  // The application heard the conversation busy once per answer.
  const std::vector<std::string> lines =
      OnMainLooper([this] { return listener_.Take(); });
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "State 2"), 2);
}

// Stop before the headers came withdraws the request (the stand-in sees
// its client go), sends the server's stop and seals the answer stopped, at
// once; also when a message has landed after the answer meanwhile.
TEST_F(ConversationGenerationStandinTest, StopBeforeTheHeadersWithdraws) {
  for (bool later_message : {false, true}) {
    SCOPED_TRACE(later_message ? "a message after the answer" : "answer last");
    // The steps go by chat request of the conversation: this one is next.
    const size_t asked_before = ChatRequests().size();
    std::string steps = "[";
    for (size_t i = 0; i < asked_before; ++i)
      steps += "null, ";
    peer_.Control(
        Control(steps + R"({"mode": "late_head", "delay_ms": 20000}])"));
    const uint64_t count_before = Count();
    ASSERT_TRUE(Ask(Question("stop me")).ok);
    ASSERT_TRUE(
        Until([&] { return ChatRequests().size() == asked_before + 1; }));
    const int64_t answer_position = static_cast<int64_t>(count_before) + 1;
    if (later_message) {
      ASSERT_TRUE(RunOnMainLooper([] {
        std::unique_ptr<ChatMessage> note =
            ChatMessageBuilderImpl::Create("c", "")
                ->SetSpeaker("human")
                ->Build();
        std::vector<std::unique_ptr<ChatMessageEntity>> entities;
        entities.push_back(TextMessageEntityImpl::Create("note", 0));
        std::vector<std::unique_ptr<ChatMessageContent>> contents;
        contents.push_back(ChatMessageContentBuilderImpl::Create()
                               ->SetConversationId("c")
                               ->SetMessageEntities(entities)
                               ->SetFlags(kContentFlagDone)
                               ->Build());
        note->AppendContents(contents);
        std::vector<std::unique_ptr<ChatMessage>> batch;
        batch.push_back(std::move(note));
        Conversation()->InsertChatMessages(
            static_cast<int64_t>(Conversation()->GetChatMessageCount()), batch);
      }));
    }

    auto stopped = std::make_shared<std::promise<Answer>>();
    const auto stop_sent = std::chrono::system_clock::now();
    const std::pair<int, ChatConversationState> right_after =
        OnMainLooper([stopped, answer_position] {
          QueryConversationBizService()->StopGenerateMessage(
              "c", [stopped](bool ok, const CommonChatServiceResult& r) {
                stopped->set_value({true, ok, r.code, r.message});
              });
          IChatMessage* answer =
              Conversation()->GetChatMessage(answer_position);
          return std::make_pair(
              answer ? static_cast<int>(answer->GetState()) : -1,
              Conversation()->state());
        });
    EXPECT_EQ(right_after.first, static_cast<int>(ChatMessageState::kStopped));
    EXPECT_EQ(right_after.second, kConvIdle);

    auto heard = stopped->get_future();
    ASSERT_EQ(heard.wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    EXPECT_TRUE(heard.get().called);
    EXPECT_EQ(peer_.Entries("request", "/api/stop/chat/c").size(),
              later_message ? 2u : 1u);

    // The stand-in saw the client go while it held the headers back, well
    // before the 20 s were up.
    ASSERT_TRUE(Until([&] {
      return peer_.Entries("stream", "/api/chat/c").size() == asked_before + 1;
    }));
    const JsonValue stream = peer_.Entries("stream", "/api/chat/c").back();
    EXPECT_EQ(stream["outcome"].AsString(), "closed_by_client");
    EXPECT_EQ(stream["events_written"].AsInteger(), 0);
    const int64_t sent_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            stop_sent.time_since_epoch())
            .count();
    EXPECT_LT(stream["ended_ns"].AsInteger() - sent_ns, 5'000'000'000)
        << "closed " << (stream["ended_ns"].AsInteger() - sent_ns) << " ns "
        << "after the stop";
    EXPECT_EQ(MessageState(answer_position),
              static_cast<int>(ChatMessageState::kStopped));

    // Nothing is left streaming: the next question goes.
    peer_.Control(Control("[]"));
    EXPECT_TRUE(Ask(Question("after the stop")).ok);
    ASSERT_TRUE(UntilIdleWith(ChatMessageState::kFinished));
  }
}

// A request that the event-stream layer refuses before it leaves (a header
// value that would split the request) ends its answer failed, on a later
// turn, and leaves the conversation free for the next question.
TEST_F(ConversationGenerationStandinTest, RequestRefusedEarlyEndsFailed) {
  ConversationChatOptions split = Question("split");
  split.headers["x-event-chat-source"] = "test\r\nx-injected: 1";
  EXPECT_TRUE(Ask(split).called);
  ASSERT_TRUE(UntilIdleWith(ChatMessageState::kFailed));
  EXPECT_TRUE(ChatRequests().empty());

  EXPECT_TRUE(Ask(Question("whole")).ok);
  ASSERT_TRUE(UntilIdleWith(ChatMessageState::kFinished));
  const std::vector<JsonValue> requests = ChatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"]["prompt"].AsString(), "whole");
  for (const JsonValue& entry : peer_.Record())
    EXPECT_FALSE(entry["headers"].Contain("x-injected"));
}

// A regenerate asks the last question again, which the server files as a
// turn of its own. The question still shows once: no copy joins the
// conversation, the server is asked to keep its copy hidden (a plain
// question is not), the visible question keeps its own ids when the new
// answer names the copy's, and the history read back holds the question
// once, followed by the one answer whose versions the server keeps under
// its newest id.
TEST_F(ConversationGenerationStandinTest, RegenerateShowsTheQuestionOnce) {
  ASSERT_TRUE(Ask(Question("greet me")).ok);
  ASSERT_TRUE(UntilIdleWith(ChatMessageState::kFinished));
  const std::vector<std::string> first = Listed();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].rfind("human q_", 0), 0u) << first[0];
  ASSERT_EQ(first[1].rfind("ai ans_", 0), 0u) << first[1];

  ASSERT_TRUE(Ask(Question("greet me"), /*repeat=*/true).ok);
  ASSERT_TRUE(UntilIdleWith(ChatMessageState::kFinished));
  // The new answer follows the question; the first one stays beside it
  // until the server's history, which keeps both as versions of the newest,
  // is read in.
  const std::vector<std::string> after = Listed();
  ASSERT_GE(after.size(), 2u) << ::testing::PrintToString(after);
  ASSERT_LE(after.size(), 3u) << ::testing::PrintToString(after);
  EXPECT_EQ(after.front(), first[0]);
  if (after.size() == 3u)
    EXPECT_EQ(after[1], first[1]);
  EXPECT_EQ(after.back().rfind("ai ans_", 0), 0u) << after.back();
  EXPECT_NE(after.back(), first[1]);

  const std::vector<JsonValue> asked = ChatRequests();
  const std::vector<JsonValue> repeated =
      peer_.Entries("request", "/api/chat/repeat/c");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_FALSE(asked[0]["body"]["hideConv"].AsBoolean());
  EXPECT_TRUE(repeated[0]["body"]["hideConv"].AsBoolean());
  EXPECT_EQ(repeated[0]["body"]["prompt"].AsString(), "greet me");

  for (bool skip_local_cache : {true, false}) {
    SCOPED_TRACE(skip_local_cache ? "from the server" : "local cache first");
    ASSERT_TRUE(Settle());
    ASSERT_EQ(Reopen(skip_local_cache), 1);
    EXPECT_EQ(Listed(),
              (std::vector<std::string>{after.front(), after.back()}));
  }
}

}  // namespace
}  // namespace kevda
