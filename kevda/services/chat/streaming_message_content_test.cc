#include "kevda/services/chat/streaming_message_content.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/net/sse/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/services/chat/chat_message.h"
#include "kevda/services/chat/chat_recorders_for_test.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/protocols/chat_stream_impl.h"
#include "kevda/services/chat/protocols/chat_stream_test_fixture_for_test.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/sse/sse_response.h"

namespace kevda {
namespace streaming_message_content_test {
namespace {

using Event = std::pair<std::string, std::string>;  // (event name, data)
using State = ChatMessageState;
using base::threading::test::RunOnMainLooper;

// A stream that only writes down what its owner asks of it.
class FakeChatStream : public ChatStream {
 public:
  explicit FakeChatStream(std::vector<std::string>* calls) : calls_(calls) {}
  const ChatStreamOptions& GetOptions() const override { return options_; }
  bool IsOpen() const override { return true; }
  const ChatStreamHeaderInfo& GetHeaderInfo() const override { return info_; }
  void SetCallback(ChatStreamCallback* callback) override {
    calls_->push_back(callback ? "SetCallback" : "SetCallback null");
  }
  void Cancel() override { calls_->push_back("Cancel"); }
  void Close() override { calls_->push_back("Close"); }
  void SetStatistics(
      const std::unordered_map<std::string, std::string>& statistics) override {
    std::string line = "Statistics";
    for (const char* key :
         {"ic", "is_sensitive", "total_bytes", "first_think_cost_millis",
          "first_message_cost_millis"}) {
      auto found = statistics.find(key);
      line += std::string(" ") + key + "=" +
              (found == statistics.end() ? "-" : found->second);
    }
    calls_->push_back(line);
    last_statistics = statistics;
  }

  std::unordered_map<std::string, std::string> last_statistics;

 private:
  std::vector<std::string>* calls_;
  ChatStreamOptions options_;
  ChatStreamHeaderInfo info_;
};

std::string Text(const std::string& msg) {
  return R"({"type":"text","msg":")" + msg + R"("})";
}

std::vector<std::unique_ptr<ChatStreamOnMessageEvent>> Batch(
    const std::vector<Event>& events) {
  std::vector<std::unique_ptr<ChatStreamOnMessageEvent>> batch;
  for (const auto& [name, data] : events) {
    batch.push_back(std::make_unique<ChatStreamOnMessageEventImpl>(
        ChatStreamMessage::Create(name, data)));
  }
  return batch;
}

// The texts of the content's entities, by kind: "T:" text, "S:" security,
// "I:" image, "?" anything else.
std::vector<std::string> Entities(const IChatMessageContent& content) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < content.EntityCount(); ++i) {
    IChatMessageEntity* entity = content.GetEntity(i);
    if (auto* text = dynamic_cast<IChatTextEntity*>(entity)) {
      out.push_back("T:" + text->GetText());
    } else if (auto* security = dynamic_cast<IChatSecurityEntity*>(entity)) {
      out.push_back("S:" + security->GetText());
    } else if (dynamic_cast<IChatImageEntity*>(entity)) {
      out.push_back("I:");
    } else {
      out.push_back("?");
    }
  }
  return out;
}

// A streaming content over a fake stream, inside a message whose recording
// listener sees every report.
struct FakeAnswer {
  FakeAnswer() : message_("conv1", "local1") {
    auto stream = std::make_unique<FakeChatStream>(&stream_calls_);
    stream_ = stream.get();
    auto content = std::make_unique<StreamingMessageContentImpl>(
        std::move(stream), "conv1");
    content_ = content.get();
    message_.SetListener(&listener_);
    message_.AppendContent(std::move(content));
    listener_.Take();
  }

  void Open(const std::string& answer_id = "ans_12",
            const std::string& query_id = "q_11") {
    ChatStreamHeaderInfo info{query_id, answer_id, "tr1"};
    ChatStreamOnOpenEventImpl event(200, info, {});
    content_->OnOpen(stream_, &event);
  }
  void Single(const std::string& name, const std::string& data) {
    ChatStreamOnMessageEventImpl event(ChatStreamMessage::Create(name, data));
    content_->OnMessage(stream_, &event);
  }
  void Singly(const std::vector<Event>& events) {
    for (const auto& [name, data] : events)
      Single(name, data);
  }
  void Batched(const std::vector<Event>& events) {
    content_->OnMessages(stream_, Batch(events));
  }

  std::vector<std::string> stream_calls_;
  FakeChatStream* stream_ = nullptr;
  test::RecordingMessageListener listener_;
  ChatMessageImpl message_;
  StreamingMessageContentImpl* content_ = nullptr;
};

// Each case's lines go to a logger of its own: lines printed with no logger
// running wait in memory and would land in a later case's log, which may
// count exactly these lines.
class StreamingContentTest : public ::testing::Test, public FakeAnswer {
 protected:
  test::LogCaptureForTest case_log_;
};

// The first text makes the entity; later text is cached and written by the
// flush after each single event or once at the end of a batch.
TEST_F(StreamingContentTest, SingleAndBatchedGiveTheSameText) {
  const std::vector<Event> answer = {
      {"", Text("A")}, {"", Text("B")}, {"", Text("C")}};
  Open();
  Singly(answer);
  EXPECT_EQ(Entities(*content_), (std::vector<std::string>{"T:ABC"}));
  std::vector<std::string> updates;
  for (const auto& line : listener_.Take()) {
    if (line.rfind("TextUpdate", 0) == 0)
      updates.push_back(line);
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"TextUpdate c0 0 1 0 [B] v1",
                                               "TextUpdate c0 0 2 0 [C] v2"}));

  FakeAnswer batched;
  batched.Open();
  batched.Batched(answer);
  EXPECT_EQ(Entities(*batched.content_), (std::vector<std::string>{"T:ABC"}));
  updates.clear();
  for (const auto& line : batched.listener_.Take()) {
    if (line.rfind("TextUpdate", 0) == 0)
      updates.push_back(line);
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"TextUpdate c0 0 1 0 [BC] v1"}));
}

// Cached text reaches its entity before any other kind of message is
// applied, so the reports keep the stream's order.
TEST_F(StreamingContentTest, CachedTextIsFlushedBeforeOtherKinds) {
  Open();
  listener_.Take();
  Batched({{"", Text("A")},
           {"", Text("B")},
           {"", R"({"type":"meta","messageId":"m_3","index":3})"},
           {"", Text("C")},
           {"message_revoke", ""},
           {"", Text("D")}});
  std::vector<std::string> lines;
  for (const auto& line : listener_.Take()) {
    if (line.rfind("TextUpdate", 0) == 0 ||
        line.rfind("EntityInsert", 0) == 0 ||
        line.rfind("EntityRemove", 0) == 0 || line == "MessageUpdate 2")
      lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "EntityInsert c0 0", "TextUpdate c0 0 1 0 [B] v1",
                       "MessageUpdate 2", "TextUpdate c0 0 2 0 [C] v2",
                       "EntityRemove c0 0 1", "EntityInsert c0 0"}));
  EXPECT_EQ(Entities(*content_), (std::vector<std::string>{"T:D"}));
}

// An event the content does not handle (a cut-off notice, an unknown name)
// is logged and dropped alone: the rest of its batch, the final flush and
// the end marker still apply.
TEST_F(StreamingContentTest, UnhandledEventInABatchDropsOnlyItself) {
  for (const char* name : {"message_cutoff", "some_new_event"}) {
    SCOPED_TRACE(name);
    test::LogCaptureForTest log;
    FakeAnswer t;
    t.Open();
    t.Batched({{"", Text("A")},
               {"", Text("B")},
               {name, "{}"},
               {"", Text("C")},
               {"", R"({"type":"meta","ic":4})"},
               {"", "[DONE]"}});
    EXPECT_EQ(Entities(*t.content_), (std::vector<std::string>{"T:ABC"}));
    EXPECT_EQ(t.content_->state(), State::kFinished);
    EXPECT_EQ(t.content_->flags() & kContentFlagDone, kContentFlagDone);
    EXPECT_EQ(t.stream_calls_.back(), "Close");
    EXPECT_EQ(t.stream_->last_statistics["ic"], "4");
    EXPECT_EQ(log.Count("OnMessage not support message type: "), 1u);
  }
}

// Singly, such an event is dropped without a flush; the next one flushes.
TEST_F(StreamingContentTest, UnhandledSingleEventIsDroppedWithoutFlush) {
  Open();
  Singly({{"", Text("A")}, {"", Text("B")}});
  listener_.Take();
  Single("message_cutoff", "");
  EXPECT_EQ(listener_.Take(), std::vector<std::string>{});
  Single("", Text("C"));
  EXPECT_EQ(Entities(*content_), (std::vector<std::string>{"T:ABC"}));
}

// Server input the content cannot apply is logged and dropped; the next
// event is applied.
TEST_F(StreamingContentTest, UnknownShapesFlagsKeysAndTypesAreSkipped) {
  Open();
  Batched({{"", Text("A")},
           {"", R"({"type":"weird","msg":"x"})"},
           {"", R"({"type":"security","msg":"not applied"})"},
           {"", "[FOO]"},
           {"", "[KEY:value]"},
           {"", "[MSGID:m_1]"},
           {"", "plain text"},
           {"", "{broken json}"},
           {"", R"({"type":"replace","replace":{"id":"r"}})"},
           {"", Text("B")}});
  EXPECT_EQ(Entities(*content_), (std::vector<std::string>{"T:AB"}));
  EXPECT_EQ(content_->state(), State::kStreaming);
  EXPECT_EQ(content_->flags(), 0);
}

TEST_F(StreamingContentTest, FirstDisplayIsSetOffByDisplayableObjects) {
  const struct {
    const char* data;
    State state;
  } cases[] = {
      {R"({"type":"think","content":"hm"})", State::kStreaming},
      {R"({"type":"tips"})", State::kStreaming},
      {R"({"type":"step","msg":"s"})", State::kStreaming},
      {R"({"type":"text","msg":"x"})", State::kStreaming},
      {R"({"type":"text","msg":""})", State::kOpened},
      {R"({"type":"continue_step","msg":"go"})", State::kOpened},
      {R"({"type":"deleteMsg","deleteIndexList":[1]})", State::kOpened},
      {R"({"type":"meta","ic":1})", State::kOpened},
      {"[SENSITIVE]", State::kOpened},
  };
  for (const auto& c : cases) {
    FakeAnswer t;
    t.Open();
    EXPECT_EQ(t.content_->state(), State::kOpened);
    t.Single("", c.data);
    EXPECT_EQ(t.content_->state(), c.state) << c.data;
  }
}

// "think" and "tips" are not applied but flush the cache; a "continue_step"
// is dropped before anything.
TEST_F(StreamingContentTest, UnappliedObjectsStillFlushExceptContinueStep) {
  Open();
  Batched({{"", Text("A")}, {"", Text("B")}});
  listener_.Take();
  content_->OnMessages(stream_, Batch({{"", Text("C")},
                                       {"", R"({"type":"continue_step"})"},
                                       {"", R"({"type":"think"})"},
                                       {"", Text("D")}}));
  std::vector<std::string> updates;
  for (const auto& line : listener_.Take()) {
    if (line.rfind("TextUpdate", 0) == 0)
      updates.push_back(line);
  }
  EXPECT_EQ(updates, (std::vector<std::string>{"TextUpdate c0 0 2 0 [C] v2",
                                               "TextUpdate c0 0 3 0 [D] v3"}));
}

TEST_F(StreamingContentTest, EmptyFirstTextStillHoldsTheAnswer) {
  Open();
  Singly({{"", Text("")}, {"", Text("x")}, {"", Text("y")}});
  EXPECT_EQ(Entities(*content_), (std::vector<std::string>{"T:xy"}));
}

TEST_F(StreamingContentTest, RevokeClearsAndTheNextTextStartsAnew) {
  Open();
  Singly({{"", Text("a")},
          {"", R"({"type":"image","url":"u"})"},
          {"message_revoke", ""},
          {"", Text("b")},
          {"", Text("c")}});
  EXPECT_EQ(Entities(*content_), (std::vector<std::string>{"T:bc"}));
}

// An error event is an entity of its own; later answer text still goes to
// the first text entity.
TEST_F(StreamingContentTest, ErrorTextIsASeparateEntityAndMarksDone) {
  Open();
  Singly({{"", Text("part")}, {"error", "busy"}, {"", Text("ial")}});
  EXPECT_EQ(Entities(*content_),
            (std::vector<std::string>{"T:partial", "T:busy"}));
  EXPECT_EQ(content_->flags(), kContentFlagDone);
  EXPECT_EQ(content_->state(), State::kStreaming);
}

TEST_F(StreamingContentTest, MetaSetsSecurityFlagsTipsAndServerIds) {
  Open("ans", "q");
  Single("", R"({"type":"meta","messageId":"ans_7","index":7,"replyId":"q_6",)"
             R"("replyIndex":6,"endConv":true,"tipsType":1,)"
             R"("securityTips":"careful"})");
  Single("", R"({"type":"meta","messageId":"ans_7","index":7,"replyId":"q_6",)"
             R"("replyIndex":6,"ic":8})");
  EXPECT_EQ(content_->security_flags(),
            kSecurityFlagEndConversation | kSecurityFlagTips);
  EXPECT_EQ(Entities(*content_), (std::vector<std::string>{"S:careful"}));
  EXPECT_EQ(message_.GetServerId(), "ans_7");
  EXPECT_EQ(message_.GetServerIndex(), 7);
  EXPECT_EQ(message_.GetServerPairIndex(), 6);
  content_->CancelStreaming(true);
  // The first meta object decides the "ic" statistic.
  EXPECT_EQ(stream_->last_statistics["ic"], "0");
}

TEST_F(StreamingContentTest, DeleteMsgAsksTheConversationToRemove) {
  Open();
  listener_.Take();
  Single("", R"({"type":"deleteMsg","deleteIndexList":[3,4]})");
  EXPECT_EQ(listener_.Take(), (std::vector<std::string>{"RemoveByStream 3,4"}));
}

TEST_F(StreamingContentTest, SensitiveFlagsThenDoneSealsAndCloses) {
  Open();
  Single("", Text("abc"));
  Single("", "[SENSITIVE]");
  EXPECT_EQ(content_->flags(), kContentFlagDone | kContentFlagSensitive);
  EXPECT_EQ(content_->state(), State::kStreaming);
  stream_calls_.clear();
  Single("", "[DONE]");
  EXPECT_EQ(content_->state(), State::kFinished);
  // The message hears the content's reports as its own content's.
  EXPECT_EQ(message_.GetState(), State::kFinished);
  EXPECT_EQ(message_.GetFlags(), kChatMessageFlagSensitive);
  ASSERT_EQ(stream_calls_.size(), 2u);
  EXPECT_EQ(stream_calls_[1], "Close");
  EXPECT_EQ(stream_->last_statistics["is_sensitive"], "1");
  EXPECT_EQ(stream_->last_statistics["total_bytes"], "3");
  EXPECT_EQ(stream_->last_statistics["first_think_cost_millis"], "0");
  EXPECT_NE(stream_->last_statistics["first_message_cost_millis"], "");
}

// An answer may take in kMaxAnswerBytes; the event that would take it
// beyond ends it failed, with what it showed kept, a notice after it, and
// the stream cancelled: the rest of the stream, its end marker included,
// is not read. Singly and in one batch alike.
TEST_F(StreamingContentTest, AnAnswerBeyondItsBoundEndsFailedKeepingItsText) {
  constexpr size_t kPart = 1u << 20;
  ASSERT_EQ(kMaxAnswerBytes % kPart, 0u);
  const std::vector<Event> full(kMaxAnswerBytes / kPart,
                                Event{"", Text(std::string(kPart, 'a'))});
  const struct {
    const char* name;
    std::vector<Event> rest;  // after `full`
    State state;
    std::vector<std::string> tail;  // the entities after the answer's text
  } cases[] = {
      {"at the bound", {{"", "[DONE]"}}, State::kFinished, {}},
      {"one byte beyond",
       {{"", Text("b")}, {"", Text("c")}, {"", "[DONE]"}},
       State::kFailed,
       {std::string("T:") + kAnswerTooLongText}},
  };
  for (bool batched : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (batched ? ", batched" : ", singly"));
      test::LogCaptureForTest log;
      FakeAnswer t;
      t.Open();
      std::vector<Event> events = full;
      events.insert(events.end(), c.rest.begin(), c.rest.end());
      if (batched)
        t.Batched(events);
      else
        t.Singly(events);
      EXPECT_EQ(t.content_->state(), c.state);
      EXPECT_EQ(t.message_.GetState(), c.state);
      const std::vector<std::string> entities = Entities(*t.content_);
      ASSERT_EQ(entities.size(), 1 + c.tail.size());
      EXPECT_EQ(entities[0].size(), 2 + kMaxAnswerBytes);
      EXPECT_EQ(entities[0].find_first_not_of('a', 2), std::string::npos);
      EXPECT_EQ(std::vector<std::string>(entities.begin() + 1, entities.end()),
                c.tail);
      const bool cut = c.state == State::kFailed;
      size_t cancels = 0, closes = 0;
      for (const auto& call : t.stream_calls_) {
        cancels += call == "Cancel";
        closes += call == "Close";
      }
      EXPECT_EQ(cancels, cut ? 1u : 0u);
      EXPECT_EQ(closes, cut ? 0u : 1u);
      // Only the cut answer says its failure is final, so that nothing
      // offers to take it up again.
      EXPECT_EQ((t.content_->flags() & kContentFlagEndedAtBound) != 0, cut);
      EXPECT_EQ(t.stream_->last_statistics["total_bytes"],
                std::to_string(kMaxAnswerBytes));
      EXPECT_EQ(log.Count("bytes, stream ended, answer failed"), cut ? 1u : 0u);
    }
  }
}

TEST_F(StreamingContentTest, EndStepsSealOnceAndReportEachTime) {
  const struct {
    const char* first;
    const char* second;
    State state;
  } cases[] = {
      {"error", "close", State::kFailed},
      // A close without the end marker is an answer cut short.
      {"close", "error", State::kFailed},
      {"manual", "close", State::kStopped},
      {"stop", "close", State::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    FakeAnswer t;
    t.Open();
    for (const std::string step : {c.first, c.second}) {
      if (step == "error") {
        ChatStreamOnErrorEventImpl event(502);
        t.content_->OnError(t.stream_, &event);
      } else if (step == "close") {
        ChatStreamOnCloseEvent event;
        t.content_->OnClose(t.stream_, &event);
      } else {
        t.content_->CancelStreaming(step == "manual");
      }
    }
    EXPECT_EQ(t.content_->state(), c.state);
    size_t reports = 0;
    for (const auto& call : t.stream_calls_)
      reports += call.rfind("Statistics", 0) == 0;
    EXPECT_EQ(reports, 2u);
  }
}

// The server's own message about a failed answer is shown with it, as a
// text entity of its own after what had come; the generic error shows none.
TEST_F(StreamingContentTest, ServerMessageOfAnErrorIsShownWithTheAnswer) {
  const struct {
    const char* server_message;
    std::vector<std::string> entities;
  } cases[] = {
      {"", {"T:ab"}},
      {"quota exceeded", {"T:ab", "T:quota exceeded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_message);
    FakeAnswer t;
    t.Open();
    t.Single("", R"({"type":"text","msg":"a"})");
    t.Single("", R"({"type":"text","msg":"b"})");
    ChatStreamOnErrorEventImpl event(10001, c.server_message);
    t.content_->OnError(t.stream_, &event);
    EXPECT_EQ(t.content_->state(), State::kFailed);
    EXPECT_EQ(Entities(*t.content_), c.entities);
  }
}

// An end handler takes over a stream that fails before any of its events
// arrived, once, and leaves the content as it was for its owner; once an
// event has come, or when the handler declines, the answer fails as usual.
TEST_F(StreamingContentTest, AFailureBeforeAnyEventGoesToTheEndHandler) {
  const struct {
    const char* name;
    const char* before;  // "text", "empty batch" or ""
    const char* end;     // "error" (with a server message) or "close"
    bool accept;
    std::vector<std::string> told;
    State state;
    std::vector<std::string> entities;
  } cases[] = {
      {"refused at once", "", "error", true, {"refused"}, State::kOpened, {}},
      {"closed at once", "", "close", true, {""}, State::kOpened, {}},
      {"an empty batch carries nothing",
       "empty batch",
       "error",
       true,
       {"refused"},
       State::kOpened,
       {}},
      {"declined",
       "",
       "error",
       false,
       {"refused"},
       State::kFailed,
       {"T:refused"}},
      {"after some text",
       "text",
       "error",
       true,
       {},
       State::kFailed,
       {"T:a", "T:refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer t;
    std::vector<std::string> told;
    t.content_->SetEndWithoutAnswerHandler(
        [&told, accept = c.accept](const std::string& why) {
          told.push_back(why);
          return accept;
        });
    t.Open();
    if (std::string(c.before) == "text")
      t.Single("", R"({"type":"text","msg":"a"})");
    else if (std::string(c.before) == "empty batch")
      t.Batched({});
    // Two ends, as a stream's error and its close may both be told.
    for (int i = 0; i < 2; ++i) {
      if (std::string(c.end) == "error") {
        ChatStreamOnErrorEventImpl event(409, "refused");
        t.content_->OnError(t.stream_, &event);
      } else {
        ChatStreamOnCloseEvent event;
        t.content_->OnClose(t.stream_, &event);
      }
    }
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(t.content_->state(), c.state);
    EXPECT_EQ(t.content_->ended_without_answer(),
              c.accept && c.state == State::kOpened);
    EXPECT_EQ(Entities(*t.content_), c.entities);
  }
}

// The first-message cost falls back to the first single event; batches
// alone measure none.
TEST_F(StreamingContentTest, StatisticsRecordOfAnAnswerWithoutText) {
  {
    FakeAnswer t;
    t.Open();
    t.Batched({{"", "[MSGID:x]"}});
    t.content_->CancelStreaming(false);
    EXPECT_EQ(t.stream_calls_.back(), "Cancel");
    EXPECT_EQ(t.stream_->last_statistics.count("first_message_cost_millis"),
              0u);
    EXPECT_EQ(t.stream_->last_statistics["ic"], "");
  }
  FakeAnswer t;
  t.Open();
  t.Single("", "[MSGID:x]");
  t.content_->CancelStreaming(false);
  EXPECT_EQ(t.stream_->last_statistics.count("first_message_cost_millis"), 1u);
}

TEST_F(StreamingContentTest, DestructionDetachesAndCancelsWithoutReport) {
  std::vector<std::string> calls;
  {
    StreamingMessageContentImpl content(
        std::make_unique<FakeChatStream>(&calls), "c");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"SetCallback", "SetCallback null",
                                             "Cancel"}));
}

TEST(ServerIndexOfMessageIdTest, ReadsTheIntegerAfterTheLastUnderscore) {
  const struct {
    const char* id;
    int64_t index;
  } cases[] = {
      {"ans_12", 12},         {"a_b_7", 7},     {"noindex", -1},
      {"ans_", -1},           {"ans_x", -1},    {"ans_ 5", 5},
      {"ans_-3", -3},         {"ans_9tail", 9}, {"ans_2147483647", 2147483647},
      {"ans_2147483648", -1}, {"", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServerIndexOfMessageId(c.id), c.index) << c.id;
}

// Whole answers through the chat stream and the SSE peer. The main looper
// runs on a thread of its own as in production: an answer is made, driven,
// read and destroyed there, and what the case checks comes back in a Seen.
class StreamingContentStreamTest : public test::ChatStreamTest {
 protected:
  StreamingContentStreamTest() : ChatStreamTest() {}

  struct Answer {
    // The message goes on the main looper (here once that is gone).
    ~Answer() {
      if (!RunOnMainLooper([this] { message.reset(); }))
        message.reset();
    }
    std::unique_ptr<ChatMessageImpl> message;
    test::RecordingMessageListener listener;
    StreamingMessageContentImpl* content = nullptr;
  };

  // What an answer shows, read in one main-looper turn.
  struct Seen {
    State state{};
    State message_state{};
    std::string id;
    int64_t flags = 0;
    int64_t security_flags = 0;
    std::vector<std::string> entities;
    std::string server_id;
    int64_t server_index = 0;
    std::string server_pair_id;
    int64_t server_pair_index = 0;
    std::vector<std::string> lines;
    ChatStreamState stream_state{};
  };
  Seen Look(Answer& answer) {
    Seen seen;
    OnMain([&] {
      StreamingMessageContentImpl& content = *answer.content;
      seen.state = content.state();
      seen.message_state = answer.message->GetState();
      seen.id = content.id();
      seen.flags = content.flags();
      seen.security_flags = content.security_flags();
      seen.entities = Entities(content);
      seen.server_id = answer.message->GetServerId();
      seen.server_index = answer.message->GetServerIndex();
      seen.server_pair_id = answer.message->GetServerPairId();
      seen.server_pair_index = answer.message->GetServerPairIndex();
      seen.lines = answer.listener.Take();
      seen.stream_state =
          static_cast<ChatStreamImpl*>(content.GetChatStream())->state();
    });
    return seen;
  }

  // Made on the main looper; `then` runs there right after, before any
  // answer of the peer can be handled.
  void Start(Answer& answer,
             const std::string& url,
             const std::function<void()>& then = nullptr) {
    OnMain([&] {
      ChatStreamOptions options;
      options.url = url;
      options.conversation_id = "conv1";
      options.body = R"({"agentId":"a1"})";
      auto content = std::make_unique<StreamingMessageContentImpl>(
          ChatStreamImpl::Create(std::move(options)), "conv1");
      answer.content = content.get();
      answer.message = std::make_unique<ChatMessageImpl>("conv1", "");
      answer.message->SetListener(&answer.listener);
      answer.message->AppendContent(std::move(content));
      if (then)
        then();
    });
  }
  bool RunUntilSealed(Answer& answer) {
    return RunUntil([&] {
      const State state = answer.content->state();
      return state == State::kFinished || state == State::kFailed ||
             state == State::kStopped;
    });
  }
};

constexpr char kAnswerHeaders[] =
    R"({"x-query-msgid":"q_11","x-answer-msgid":"ans_12","x-traceid":"tr1"})";

// The end marker ends the answer while the server still holds the stream
// open: by Close, long before the read time-out.
// The content lives on the main looper, where its stream calls it: a call
// from another thread is a race, and ends the process in test and debug
// builds.
TEST_F(StreamingContentStreamTest, StreamCallsOffTheMainLooperEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> calls;
  std::unique_ptr<StreamingMessageContentImpl> content;
  OnMain([&] {
    content = std::make_unique<StreamingMessageContentImpl>(
        std::make_unique<FakeChatStream>(&calls), "c");
  });
  EXPECT_DEATH(content->OnStateChange(nullptr, ChatStreamState::kOpen),
               "StreamingMessageContent::OnStateChange called on thread");
  OnMain([&] { content.reset(); });
}

TEST_F(StreamingContentStreamTest, OneAnswerSinglyAndBatchedIsTheSame) {
  std::vector<std::string> results;
  for (int64_t frequency : {0, 60}) {
    SCOPED_TRACE(frequency);
    SetConfig("chat.cgi.sse_event_frequency_duration", frequency);
    ClearReports();
    Answer answer;
    Start(answer, ReplayUrl("answer.txt", kAnswerHeaders, "hold"));
    ASSERT_TRUE(RunUntilSealed(answer));
    const Seen seen = Look(answer);
    EXPECT_EQ(seen.state, State::kFinished);
    EXPECT_EQ(seen.message_state, State::kFinished);
    EXPECT_EQ(seen.id, "ans_12_tr1");
    EXPECT_EQ(seen.flags, kContentFlagDone | kContentFlagSensitive);
    EXPECT_EQ(seen.security_flags, kSecurityFlagTips);
    EXPECT_EQ(seen.entities, (std::vector<std::string>{"T:Hello w\xC3\xB6rld!",
                                                       "I:", "S:be careful"}));
    EXPECT_EQ(seen.server_id, "ans_12");
    EXPECT_EQ(seen.server_index, 12);
    EXPECT_EQ(seen.server_pair_id, "q_11");
    EXPECT_EQ(seen.server_pair_index, 11);
    bool removed = false;
    for (const auto& line : seen.lines)
      removed |= line == "RemoveByStream 3,4";
    EXPECT_TRUE(removed);
    EXPECT_EQ(seen.stream_state, ChatStreamState::kClosed);
    auto ends = ReportsOf("chat_core_qua_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].params.at("MV509"), "sensitive");
    EXPECT_EQ(ends[0].params.at("MV519"), "5");
  }
}

TEST_F(StreamingContentStreamTest, ErrorEventAppendsItsTextAndMarksDone) {
  Answer answer;
  Start(answer, ReplayUrl("error_event.txt", kAnswerHeaders));
  ASSERT_TRUE(RunUntilSealed(answer));
  const Seen seen = Look(answer);
  EXPECT_EQ(seen.state, State::kFinished);
  EXPECT_EQ(seen.entities,
            (std::vector<std::string>{"T:partial more",
                                      R"(T:{"code":500,"msg":"model busy"})"}));
  EXPECT_EQ(seen.flags, kContentFlagDone);
}

// An event whose text the stream could not read (bytes that are no UTF-8,
// a NUL) is dropped: the answer around it still streams, but without that
// text it is not whole, and the end marker does not make it finished.
TEST_F(StreamingContentStreamTest, AnswerThatLostTextEndsFailed) {
  for (const char* fixture : {"damaged_utf8.txt", "damaged_nul.txt"}) {
    for (int64_t frequency : {0, 60}) {
      SCOPED_TRACE(std::string(fixture) + " " + std::to_string(frequency));
      SetConfig("chat.cgi.sse_event_frequency_duration", frequency);
      Answer answer;
      Start(answer, ReplayUrl(fixture, kAnswerHeaders));
      ASSERT_TRUE(RunUntilSealed(answer));
      const Seen seen = Look(answer);
      EXPECT_EQ(seen.state, State::kFailed);
      EXPECT_EQ(seen.message_state, State::kFailed);
      EXPECT_EQ(seen.entities, std::vector<std::string>{"T:before after"});
      int32_t code = 0;
      OnMain([&] { code = answer.content->lost_text_code(); });
      EXPECT_EQ(code, kChatStreamErrorDamagedText);
    }
  }
  // The same answer without the damaged event ends finished.
  Answer whole;
  Start(whole, ReplayUrl("error_event.txt", kAnswerHeaders));
  ASSERT_TRUE(RunUntilSealed(whole));
  EXPECT_EQ(Look(whole).state, State::kFinished);
  int32_t code = -1;
  OnMain([&] { code = whole.content->lost_text_code(); });
  EXPECT_EQ(code, 0);
}

// A request that fails, before or during the answer, seals it failed.
TEST_F(StreamingContentStreamTest, FailedRequestsSealTheAnswerFailed) {
  const struct {
    std::string url;
    const char* text;
  } cases[] = {
      {peer_.Url("/sse/status?code=401"), nullptr},
      {peer_.Url("/sse/status?code=502"), nullptr},
      {ReplayUrl("cut.txt", kAnswerHeaders, "abort"), "T:cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Answer answer;
    Start(answer, c.url);
    ASSERT_TRUE(RunUntilSealed(answer));
    const Seen seen = Look(answer);
    EXPECT_EQ(seen.state, State::kFailed);
    EXPECT_EQ(seen.entities, c.text ? std::vector<std::string>{c.text}
                                    : std::vector<std::string>{});
  }
}

// The base client reports a stream whose headers said 200 and whose
// transfer then failed with a connect error code; the answer fails too.
TEST_F(StreamingContentStreamTest, ConnectErrorUnder200SealsTheAnswerFailed) {
  Answer answer;
  // Completed in the turn that starts it, before the peer's silence can
  // matter; the SSE layer calls the stream there too. The states are read
  // in that turn: the request to the silent peer, started after it, is not
  // what this case is about.
  State state{};
  ChatStreamState stream_state{};
  Start(answer, peer_.Url("/sse/silent"), [&] {
    auto* stream =
        static_cast<ChatStreamImpl*>(answer.content->GetChatStream());
    auto response = std::make_unique<sse::SSEResponseImpl>();
    response->status_code = 200;
    response->connect_error_code = 7;
    stream->OnComplete(nullptr, std::move(response));
    state = answer.content->state();
    stream_state = stream->state();
  });
  EXPECT_EQ(state, State::kFailed);
  EXPECT_EQ(stream_state, ChatStreamState::kError);
}

TEST_F(StreamingContentStreamTest, ManualCancelStopsTheAnswer) {
  Answer answer;
  Start(answer, peer_.Url("/sse/slow_done?n=200&delay_ms=10"));
  ASSERT_TRUE(RunUntil([&] { return answer.content->EntityCount() == 1; }));
  // Read in the cancel's own turn: nothing of the stream comes in between.
  State state{};
  ChatStreamState stream_state{};
  OnMain([&] {
    answer.content->CancelStreaming(true);
    state = answer.content->state();
    stream_state =
        static_cast<ChatStreamImpl*>(answer.content->GetChatStream())->state();
  });
  EXPECT_EQ(state, State::kStopped);
  EXPECT_EQ(stream_state, ChatStreamState::kCanceled);
}

// Whole answers against servers that fail or lie
// (tests/peers/sse/hostile_sse_peer.py), with kevda's main looper on a
// thread of its own as in the product: the test thread only posts work to
// it and waits.
class HostileServerTest : public ::testing::Test {
 protected:
  HostileServerTest() : log_(/*start=*/false) {}

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    // Other fixtures run the main looper on the test's thread; this one
    // needs it on its own.
    base::threading::LooperThread::UnInitializeLoopers();
    base::threading::LooperThread::InitializeLoopers(
        "kevda", base::threading::LooperOptions{});
    {
      std::lock_guard lock(ReportsMutex());
      Reports().clear();
    }
    MutableRuntimeHooks().report_event =
        [](int32_t, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          std::lock_guard lock(ReportsMutex());
          Reports().push_back({0, code, std::move(params)});
        };
    ASSERT_TRUE(RunOnMainLooper([this] { test::StartRuntimeForTest(log_); },
                                kMainWaitMs));
    // Short, so that the slow servers take seconds.
    ASSERT_TRUE(RunOnMainLooper(
        [this] {
          const std::string key = "infra.network.sse_read_timeout_duration";
          adapters_.config->Set(key, base::variant::Variant(int64_t{2000}));
          adapters_.config->Fire(key, key);
        },
        kMainWaitMs));
  }

  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([this] { answer_.reset(); }, kMainWaitMs));
    EXPECT_TRUE(
        RunOnMainLooper([] { Runtime::ShutdownRuntime(); }, kMainWaitMs));
    MutableRuntimeHooks().report_event = nullptr;
    base::threading::LooperThread::UnInitializeLoopers();
  }

  // How long the cases wait for the main looper to run their work.
  static constexpr uint64_t kMainWaitMs = 20000;

  struct Answer {
    std::unique_ptr<ChatMessageImpl> message;
    test::RecordingMessageListener listener;
    StreamingMessageContentImpl* content = nullptr;
  };

  void Start(ChatStreamOptions options) {
    ASSERT_TRUE(RunOnMainLooper(
        [this, &options] {
          answer_ = std::make_unique<Answer>();
          options.conversation_id = "conv1";
          auto content = std::make_unique<StreamingMessageContentImpl>(
              ChatStreamImpl::Create(std::move(options)), "conv1");
          answer_->content = content.get();
          answer_->message = std::make_unique<ChatMessageImpl>("conv1", "");
          answer_->message->SetListener(&answer_->listener);
          answer_->message->AppendContent(std::move(content));
        },
        kMainWaitMs));
  }

  // The sealed state of the answer; kInit when it was not sealed in time.
  State WaitSealed() {
    State state = State::kInit;
    base::threading::test::WaitUntil(
        [&] {
          state = base::threading::test::OnMainLooper(
              [&] { return answer_->content->state(); }, kMainWaitMs);
          return state == State::kFinished || state == State::kFailed ||
                 state == State::kStopped;
        },
        20000);
    return state;
  }

  static std::vector<test::RecordedReport> ReportsOf(const std::string& code) {
    std::lock_guard lock(ReportsMutex());
    std::vector<test::RecordedReport> found;
    for (const auto& report : Reports()) {
      if (report.code == code)
        found.push_back(report);
    }
    return found;
  }

  static std::mutex& ReportsMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<test::RecordedReport>& Reports() {
    static std::vector<test::RecordedReport> reports;
    return reports;
  }

  kevda::test::LogCaptureForTest log_;
  kevda::test::ScopedNetworkAdapters adapters_;
  base::net::test::HostileSSETestPeer peer_;
  std::unique_ptr<Answer> answer_;
};

// The peak resident size of this process, in KiB.
int64_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6));
  }
  return 0;
}

// Every answer is sealed within the read time-out with the state it
// deserves, the server's message shown when it sent one, what could be read
// kept, and unreadable events counted by the monitor while the answer goes
// on.
TEST_F(HostileServerTest, EveryAnswerIsSealedRightlyAndInTime) {
  const struct {
    const char* path;
    State state;
    std::vector<std::string> entities;
    const char* end_reason;    // "MV509" of "chat_core_qua_end"
    const char* parse_errors;  // its "MV579"; "" when absent
  } cases[] = {
      {"/hostile/cut_clean", State::kFailed, {"T:Hi"}, "interrupt", ""},
      {"/hostile/reset", State::kFailed, {"T:Hi"}, "interrupt", ""},
      {"/hostile/huge_line?mb=50", State::kFailed, {}, "interrupt", "1"},
      {"/hostile/drip?every=7", State::kFailed, {}, "interrupt", ""},
      {"/hostile/drip?every=1", State::kFailed, {}, "interrupt", ""},
      // The stream came to its end marker, but two events of unreadable
      // text are missing from the answer.
      {"/hostile/bad_text", State::kFailed, {"T:Hi"}, "done", "2"},
      {"/hostile/envelope?status=200&code=10001&message=quota%20exceeded",
       State::kFailed,
       {"T:quota exceeded"},
       "interrupt",
       ""},
      {"/hostile/envelope?status=401&code=401001&message=login%20expired",
       State::kFailed,
       {"T:login expired"},
       "interrupt",
       ""},
      {"/hostile/envelope?status=500&code=500&message=server%20busy",
       State::kFailed,
       {"T:server busy"},
       "interrupt",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lock(ReportsMutex());
      Reports().clear();
    }
    const int64_t peak_before = PeakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    ChatStreamOptions options;
    options.url = peer_.Url(c.path);
    Start(std::move(options));
    EXPECT_EQ(WaitSealed(), c.state);
    // The read time-out is 2 s: no server holds an answer much longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(8));
    // Nothing the server sends is held whole: a 50 MiB line fails the
    // stream at the parser's line cap, long before it has all come.
    EXPECT_LT(PeakResidentKiB() - peak_before, 32 * 1024);
    ASSERT_TRUE(RunOnMainLooper(
        [&] {
          EXPECT_EQ(answer_->message->GetState(), c.state);
          EXPECT_EQ(Entities(*answer_->content), c.entities);
        },
        kMainWaitMs));
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [] { return ReportsOf("chat_core_qua_end").size() == 1; }));
    auto ends = ReportsOf("chat_core_qua_end");
    EXPECT_EQ(ends[0].params.at("MV509"), c.end_reason);
    const auto errors = ends[0].params.find("MV579");
    EXPECT_EQ(errors == ends[0].params.end() ? "" : errors->second,
              c.parse_errors);
    ASSERT_TRUE(RunOnMainLooper([this] { answer_.reset(); }, kMainWaitMs));
  }
}

// A server whose answer does not stop: the answer ends at its bound, failed,
// keeping the text it showed and saying why it ends there; the stream is
// cancelled long before the server would have finished, and the process
// holds no more than the bound's worth of it.
TEST_F(HostileServerTest, AnAnswerWithoutEndIsEndedAtItsBound) {
  // The peak so far is forgotten: an earlier case's would hide this one's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t peak_before = PeakResidentKiB();
  ChatStreamOptions options;
  // Paced, so that what the process holds is what it keeps rather than
  // how far the reading got ahead of the main looper.
  options.url = peer_.Url("/hostile/endless?mb=64&kb=64&ms=2");
  Start(std::move(options));
  EXPECT_EQ(WaitSealed(), State::kFailed);
  ASSERT_TRUE(RunOnMainLooper(
      [&] {
        EXPECT_EQ(answer_->message->GetState(), State::kFailed);
        const std::vector<std::string> entities = Entities(*answer_->content);
        ASSERT_EQ(entities.size(), 2u);
        // Whole events of 64 KiB: exactly the bound's worth.
        EXPECT_EQ(entities[0].size(), 2 + kMaxAnswerBytes);
        EXPECT_EQ(entities[0].find_first_not_of('x', 2), std::string::npos);
        EXPECT_EQ(entities[1], std::string("T:") + kAnswerTooLongText);
        EXPECT_EQ(
            static_cast<ChatStreamImpl*>(answer_->content->GetChatStream())
                ->state(),
            ChatStreamState::kCanceled);
      },
      kMainWaitMs));
  // The bound's text is held by the answer and by the recording listener's
  // copies of its updates, and every event passes through a few short-lived
  // copies that the sanitizer keeps aside for a while: the bound's worth is
  // counted several times over. Taking in the whole 64 MiB cost over
  // 450 MiB.
  EXPECT_LT(PeakResidentKiB() - peak_before, 128 * 1024);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [] { return ReportsOf("chat_core_qua_end").size() == 1; }));
}

// A request the HTTP layer refuses while it is sent (a header it cannot
// send) fails before the content has attached; the answer is sealed failed
// all the same instead of waiting in its first state for ever.
TEST_F(HostileServerTest, ARequestRefusedWhileSentSealsTheAnswer) {
  ChatStreamOptions options;
  options.url = peer_.Url("/hostile/cut_clean");
  options.headers["X-Bad"] = "a\r\nb";
  Start(std::move(options));
  EXPECT_EQ(WaitSealed(), State::kFailed);
  ASSERT_TRUE(RunOnMainLooper(
      [&] { EXPECT_EQ(answer_->message->GetState(), State::kFailed); },
      kMainWaitMs));
}

}  // namespace
}  // namespace streaming_message_content_test
}  // namespace kevda
