#include "kevda/services/chat/protocols/chat_stream_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/net/sse/sse_client.h"
#include "kevda/services/chat/protocols/chat_stream_test_fixture_for_test.h"
#include "kevda/services/sse/sse_response.h"
#include "util/time/time_util.h"

namespace kevda {
namespace {

constexpr char kFrequencyKey[] = "chat.cgi.sse_event_frequency_duration";

// Writes down every callback as one line.
class RecordingCallback : public ChatStreamCallback {
 public:
  void OnOpen(ChatStream*, ChatStreamOnOpenEvent* event) override {
    calls.push_back("open " + std::to_string(event->GetStatusCode()));
    trace_id = event->GetHeaderInfo().trace_id;
    answer_id = event->GetHeaderInfo().answer_message_id;
    query_id = event->GetHeaderInfo().query_message_id;
    header_count = event->GetHeaders().size();
  }
  void OnMessage(ChatStream*, ChatStreamOnMessageEvent* event) override {
    calls.push_back("message");
    Take(event->GetMessage());
  }
  void OnMessages(ChatStream*,
                  const std::vector<std::unique_ptr<ChatStreamOnMessageEvent>>&
                      events) override {
    calls.push_back("messages " + std::to_string(events.size()));
    for (const auto& event : events)
      Take(event->GetMessage());
  }
  void OnClose(ChatStream*, ChatStreamOnCloseEvent*) override {
    calls.push_back("close");
  }
  void OnParseError(ChatStream*, ChatStreamOnParseErrorEvent* event) override {
    calls.push_back("parse_error " + event->GetErrorMessage());
  }
  void OnError(ChatStream*, ChatStreamOnErrorEvent* event) override {
    calls.push_back("error " + std::to_string(event->GetErrorCode()) + " " +
                    event->GetErrorMessage());
    ++ends;
  }
  void OnStateChange(ChatStream*, ChatStreamState state) override {
    calls.push_back("state " + std::to_string(static_cast<int>(state)));
    if (state == ChatStreamState::kClosed)
      ++ends;
  }

  void Take(ChatStreamMessage* message) {
    ticks.push_back(message->tick_timestamp());
    server_times.push_back(message->server_timestamp());
    auto data = message->ReleaseData();
    data_texts.push_back(data ? data->data : "");
  }

  std::vector<std::string> calls;
  std::vector<std::string> data_texts;
  std::vector<uint64_t> ticks;
  std::vector<uint64_t> server_times;
  std::string trace_id = "unset";
  std::string answer_id;
  std::string query_id;
  size_t header_count = 0;
  int ends = 0;
};

// A stream lives on the main looper, which runs on a thread of its own as in
// production: it is made, driven and destroyed there, and the callback's
// record is read once RunUntil saw it there or a step there returned.
class ChatStreamImplTest : public test::ChatStreamTest {
 protected:
  ChatStreamImplTest() : ChatStreamTest() {}

  // Destroys the stream on the main looper (here once that is gone).
  struct OnMainDelete {
    void operator()(ChatStreamImpl* stream) const {
      if (!base::threading::test::RunOnMainLooper([stream] { delete stream; }))
        delete stream;
    }
  };
  using StreamPtr = std::unique_ptr<ChatStreamImpl, OnMainDelete>;

  // Made on the main looper; `then` runs there right after, before any
  // answer of the peer can be handled.
  StreamPtr Open(const std::string& url,
                 RecordingCallback* callback,
                 const std::function<void(ChatStreamImpl&)>& then = nullptr) {
    StreamPtr stream;
    OnMain([&] {
      ChatStreamOptions options;
      options.url = url;
      options.conversation_id = "conv1";
      options.body = R"({"agentId":"a1"})";
      stream.reset(ChatStreamImpl::Create(std::move(options)).release());
      stream->SetCallback(callback);
      if (then)
        then(*stream);
    });
    return stream;
  }
  ChatStreamState StateOf(const StreamPtr& stream) {
    ChatStreamState state{};
    OnMain([&] { state = stream->state(); });
    return state;
  }

  std::string Stream(const std::string& events) {
    const std::string path = log_.temp().Path("events.txt");
    std::ofstream(path, std::ios::binary) << events;
    return peer_.Url("/sse/replay?file=" + Escape(path));
  }
};

TEST_F(ChatStreamImplTest, ConfiguredFrequencyDecidesSingleOrBatched) {
  const struct {
    int64_t configured;  // < 0: not configured
    uint8_t frequency;
  } cases[] = {{-1, 60}, {256, 0}, {0, 0}, {30, 30}, {200, 60}};
  const std::string events = "data: a\n\ndata: b\n\ndata: c\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    if (c.configured >= 0)
      SetConfig(kFrequencyKey, c.configured);
    RecordingCallback callback;
    uint8_t frequency = 0;
    ChatStreamState state{};
    auto stream = Open(Stream(events), &callback, [&](ChatStreamImpl& made) {
      frequency = made.event_frequency();
      state = made.state();
    });
    EXPECT_EQ(frequency, c.frequency);
    EXPECT_EQ(state, ChatStreamState::kConnecting);
    ASSERT_TRUE(RunUntil([&] { return callback.ends == 1; }));
    EXPECT_EQ(callback.data_texts, (std::vector<std::string>{"a", "b", "c"}));
    for (const auto& call : callback.calls) {
      if (c.frequency == 0) {
        EXPECT_NE(call.rfind("messages", 0), 0u) << call;
      } else {
        EXPECT_NE(call, "message");
      }
    }
  }
}

TEST_F(ChatStreamImplTest, HttpsOnlyExactlyForHttpsUrls) {
  const struct {
    const char* url;
    bool https_only;
  } cases[] = {
      {"https://127.0.0.1:1/api/chat", true},
      {"http://127.0.0.1:1/api/chat", false},
      {"HTTPS://127.0.0.1:1/api/chat", false},
      {"https", true},
      {"http", false},
  };
  for (const auto& c : cases) {
    RecordingCallback callback;
    bool https_only = !c.https_only;
    auto stream = Open(c.url, &callback, [&](ChatStreamImpl& made) {
      https_only = made.https_only();
    });
    EXPECT_EQ(https_only, c.https_only) << c.url;
  }
}

// Headers are looked up by their exact names; the open event carries every
// header and the stream keeps the ids.
TEST_F(ChatStreamImplTest, ResponseIdsComeFromExactHeaderNames) {
  RecordingCallback callback;
  const std::string headers =
      R"({"x-query-msgid":"q_1","x-answer-msgid":"a_2","X-TraceId":"T"})";
  auto stream = Open(ReplayUrl("answer.txt", headers), &callback);
  ASSERT_TRUE(RunUntil([&] { return callback.ends == 1; }));
  EXPECT_EQ(callback.calls.front(), "state 1");
  EXPECT_EQ(callback.calls[1], "open 200");
  EXPECT_EQ(callback.trace_id, "");
  EXPECT_EQ(callback.query_id, "q_1");
  EXPECT_EQ(callback.answer_id, "a_2");
  EXPECT_GE(callback.header_count, 4u);
  bool open = false;
  std::string answer_id;
  OnMain([&] {
    open = stream->IsOpen();
    answer_id = stream->GetHeaderInfo().answer_message_id;
  });
  EXPECT_TRUE(open);
  EXPECT_EQ(answer_id, "a_2");
  auto start = ReportsOf("chat_core_qua_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].params.at("MV55"), "");
  EXPECT_EQ(callback.calls.back(), "state 2");
  EXPECT_EQ(callback.calls[callback.calls.size() - 2], "close");
  EXPECT_EQ(StateOf(stream), ChatStreamState::kClosed);
}

// A failed request becomes one error with its code and the error state.
TEST_F(ChatStreamImplTest, FailedRequestsEndInErrorWithTheirCode) {
  const struct {
    std::string path;
    int32_t code;  // 0: any negative code
  } cases[] = {
      {"/sse/status?code=401", 401},
      {"/sse/status?code=502", 502},
      {"/sse/close_mid?abrupt=1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingCallback callback;
    auto stream = Open(peer_.Url(c.path), &callback);
    ASSERT_TRUE(RunUntil([&] { return callback.ends == 1; }));
    ASSERT_GE(callback.calls.size(), 2u);
    const std::string& error = callback.calls[callback.calls.size() - 2];
    if (c.code != 0) {
      EXPECT_EQ(error, "error " + std::to_string(c.code) + " request error");
    } else {
      EXPECT_EQ(error.rfind("error -", 0), 0u) << error;
    }
    EXPECT_EQ(callback.calls.back(), "state 4");
    EXPECT_EQ(StateOf(stream), ChatStreamState::kError);
    // Nothing ends a stream that has ended.
    OnMain([&] {
      stream->Cancel();
      stream->Close();
    });
    EXPECT_EQ(StateOf(stream), ChatStreamState::kError);
  }
}

sse::SSEData Parsed(const std::string& event, const std::string& data) {
  auto parsed = std::make_shared<ChatStreamParsedEvent>();
  parsed->MakeMessage(event, data);
  return parsed;
}

// Status 200 with a connect error is an error of that code; 200 with none
// is the normal end once the end marker came, and an interrupted answer
// before it; a reply envelope in place of the stream gives its message and,
// without an HTTP error status, its code.
TEST_F(ChatStreamImplTest, CompletionCodeIsTheConnectErrorUnder200) {
  const struct {
    int32_t status;
    int32_t connect_error;
    bool done;
    std::optional<ChatStreamServerReply> reply;
    const char* last_two;
  } cases[] = {
      {200, 7, true, {}, "error 7 request error|state 4"},
      {200, 0, true, {}, "close|state 2"},
      {200, 0, false, {}, "error -610 request error|state 4"},
      {502, 0, true, {}, "error 502 request error|state 4"},
      {-404, 0, false, ChatStreamServerReply{10001, "quota"},
       "error 10001 quota|state 4"},
      {-404, 0, false, ChatStreamServerReply{0, ""},
       "error -404 request error|state 4"},
      {401, 0, false, ChatStreamServerReply{7, "expired"},
       "error 401 expired|state 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_two);
    RecordingCallback callback;
    std::vector<std::string> calls;
    // Fed as the SSE request feeds it, on the main looper, in the task that
    // made it: nothing of the peer's own answer comes in between.
    auto stream =
        Open(peer_.Url("/sse/silent"), &callback, [&](ChatStreamImpl& made) {
          if (c.done) {
            sse::SSEData done = Parsed("", "[DONE]");
            made.OnEvent(nullptr, 0, "", done);
          }
          if (c.reply) {
            auto parsed = std::make_shared<ChatStreamParsedEvent>();
            parsed->reply = std::make_unique<ChatStreamServerReply>(*c.reply);
            sse::SSEData reply = parsed;
            made.OnEvent(nullptr, base::net::kSSEErrorNotEventStream, "",
                         reply);
          }
          callback.calls.clear();
          auto response = std::make_unique<sse::SSEResponseImpl>();
          response->status_code = c.status;
          response->connect_error_code = c.connect_error;
          made.OnComplete(nullptr, std::move(response));
          calls = callback.calls;
        });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0] + "|" + calls[1], c.last_two);
  }
}

// An end that comes before the owner set its callback (a request refused
// while it was sent) is told when the callback is set, once.
TEST_F(ChatStreamImplTest, AnEndBeforeTheCallbackIsToldWhenItIsSet) {
  RecordingCallback callback;
  ChatStreamState state{};
  std::vector<std::string> told;
  size_t calls_after = 0;
  // One task on the main looper, from the stream's making on: nothing of
  // the peer's own answer comes in between.
  auto stream =
      Open(peer_.Url("/sse/silent"), nullptr, [&](ChatStreamImpl& made) {
        auto response = std::make_unique<sse::SSEResponseImpl>();
        response->status_code = -500;
        response->connect_error_code = -500;
        made.OnComplete(nullptr, std::move(response));
        state = made.state();
        made.SetCallback(&callback);
        told = callback.calls;
        made.SetCallback(nullptr);
        made.SetCallback(&callback);
        calls_after = callback.calls.size();
        // Nothing the peer sends later reaches the record read below.
        made.SetCallback(nullptr);
      });
  EXPECT_EQ(state, ChatStreamState::kError);
  EXPECT_EQ(told,
            (std::vector<std::string>{"error -500 request error", "state 4"}));
  EXPECT_EQ(calls_after, 2u);
}

TEST_F(ChatStreamImplTest, ParseErrorInABatchComesBeforeTheBatch) {
  RecordingCallback callback;
  std::vector<std::string> calls;
  std::vector<std::string> texts;
  std::string last_call;
  // One task on the main looper, from the stream's making on: nothing of
  // the peer's own answer comes in between.
  auto stream =
      Open(peer_.Url("/sse/silent"), &callback, [&](ChatStreamImpl& made) {
        std::vector<sse::SSEParsedEvent> events(3);
        events[0].data = Parsed("", "[DONE]");
        events[1].error_code = 3;
        events[2].data = Parsed("", "text");
        made.OnEvents(nullptr, events);
        calls = callback.calls;
        texts = callback.data_texts;
        // A single event without data is a parse error as well.
        sse::SSEData none;
        made.OnEvent(nullptr, 0, "", none);
        last_call = callback.calls.back();
        made.SetCallback(nullptr);
      });
  EXPECT_EQ(calls, (std::vector<std::string>{"parse_error parse stream error",
                                             "messages 2"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"[DONE]", "text"}));
  EXPECT_EQ(last_call, "parse_error parse stream error");
  // Each listener call names itself in the line: a batch's error is not
  // the single event's.
  EXPECT_EQ(log_.Count("OnEvents stream parse error, error_code:3"), 1u);
  EXPECT_EQ(log_.Count("[SSE Event] OnEvent stream parse error, error_code:0"),
            1u);
  EXPECT_EQ(log_.Count("OnEvent stream parse error, error_code:3"), 0u);
}

// Close and Cancel cancel the request and report the end to the monitor
// once; the callback hears nothing more.
TEST_F(ChatStreamImplTest, CloseAndCancelEndTheStreamOnce) {
  const struct {
    bool close_first;
    ChatStreamState state;
    const char* reason;
  } cases[] = {
      {true, ChatStreamState::kClosed, "done"},
      {false, ChatStreamState::kCanceled, "manualStop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ClearReports();
    RecordingCallback callback;
    auto stream =
        Open(peer_.Url("/sse/slow_done?n=100&delay_ms=20"), &callback);
    ASSERT_TRUE(RunUntil([&] { return callback.data_texts.size() >= 2; }));
    ChatStreamState state{};
    size_t seen = 0;
    OnMain([&] {
      if (c.close_first) {
        stream->Close();
        stream->Cancel();
      } else {
        stream->Cancel();
        stream->Close();
      }
      state = stream->state();
      seen = callback.calls.size();
    });
    EXPECT_EQ(state, c.state);
    // What the stream had read before it ended goes from the IO looper
    // through the compute looper to this one; twice over, so that what one
    // handed to the next has run as well.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
          base::threading::LooperThread::IOLooper()));
      ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
          base::threading::LooperThread::ComputeLooper()));
      RunMain();
    }
    EXPECT_EQ(callback.calls.size(), seen);
    auto ends = ReportsOf("chat_core_qua_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].params.at("MV509"), c.reason);
    EXPECT_EQ(ReportsOf("OnAgentFinish").size(), 1u);
  }
}

// Without a callback events are dropped, but state and monitor still move.
TEST_F(ChatStreamImplTest, WithoutCallbackStateAndMonitorStillMove) {
  auto stream = Open(ReplayUrl("answer.txt"), nullptr);
  ASSERT_TRUE(
      RunUntil([&] { return stream->state() == ChatStreamState::kClosed; }));
  bool open = false;
  OnMain([&] { open = stream->IsOpen(); });
  EXPECT_TRUE(open);
  EXPECT_EQ(ReportsOf("chat_core_qua_end").size(), 1u);
}

// The monitor hears of every event's data, before its message, on each road
// an event takes: batched, alone, and dropped for want of a callback. Each
// notice after the first counts one gap in the end report's interval
// counts.
TEST_F(ChatStreamImplTest, MonitorHearsTheDataOfEveryEvent) {
  const struct {
    int64_t configured;
    bool with_callback;
  } cases[] = {{60, true}, {0, true}, {60, false}, {0, false}};
  const std::string events =
      "data: a\n\ndata: {\"type\":\"text\",\"msg\":\"b\"}\n\n"
      "event: speech_type\ndata: text\n\ndata: [DONE]\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.configured << " " << c.with_callback);
    SetConfig(kFrequencyKey, c.configured);
    ClearReports();
    RecordingCallback callback;
    auto stream = Open(Stream(events), c.with_callback ? &callback : nullptr);
    ASSERT_TRUE(
        RunUntil([&] { return stream->state() == ChatStreamState::kClosed; }));
    if (c.with_callback) {
      EXPECT_EQ(callback.data_texts.size(), 4u);
    }
    const auto ends = ReportsOf("chat_core_qua_end");
    ASSERT_EQ(ends.size(), 1u);
    int64_t gaps = 0;
    for (const char* key :
         {"MV522", "MV523", "MV524", "MV525", "MV526", "MV527"}) {
      auto found = ends[0].params.find(key);
      ASSERT_NE(found, ends[0].params.end()) << key;
      gaps += std::stoll(found->second);
    }
    EXPECT_EQ(gaps, 3);
  }
}

// A callback may cancel or destroy the stream while it goes through a batch;
// every message of that batch stays readable until the callback returns,
// and nothing is heard afterwards.
TEST_F(ChatStreamImplTest, MessagesOfABatchOutliveTheStreamEndingInIt) {
  class EndingCallback : public RecordingCallback {
   public:
    void OnMessages(
        ChatStream* stream,
        const std::vector<std::unique_ptr<ChatStreamOnMessageEvent>>& events)
        override {
      ++batches;
      if (end_it) {
        auto end = std::move(end_it);
        end_it = nullptr;
        end();
      }
      RecordingCallback::OnMessages(stream, events);
    }
    std::function<void()> end_it;
    int batches = 0;
  };
  std::string events;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    texts.push_back(R"({"type":"text","msg":"piece )" + std::to_string(i) +
                    R"("})");
    events += "data: " + texts.back() + "\n\n";
  }
  events += "data: [DONE]\n\n";
  SetConfig(kFrequencyKey, 60);
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
    EndingCallback callback;
    auto stream = Open(Stream(events), &callback);
    ChatStreamImpl* raw = stream.get();
    if (destroy) {
      callback.end_it = [&stream] {
        ChatStreamImpl* going = stream.release();
        delete going;
      };
    } else {
      callback.end_it = [raw] { raw->Cancel(); };
    }
    ASSERT_TRUE(RunUntil([&] { return callback.batches > 0; }));
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
          base::threading::LooperThread::IOLooper()));
      ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
          base::threading::LooperThread::ComputeLooper()));
      RunMain();
    }
    size_t batches = 0;
    std::vector<std::string> heard;
    OnMain([&] {
      batches = static_cast<size_t>(callback.batches);
      heard = callback.data_texts;
    });
    EXPECT_EQ(batches, 1u);
    ASSERT_FALSE(heard.empty());
    ASSERT_LE(heard.size(), texts.size() + 1);
    for (size_t i = 0; i < heard.size() && i < texts.size(); ++i)
      EXPECT_EQ(heard[i], texts[i]) << i;
  }
}

}  // namespace
}  // namespace kevda

namespace kevda {
namespace {

// Every message carries its own text and the tick and server times of its
// arrival, read once for the events parsed together: between the times
// before the stream's making and after its end, batched or alone. The
// answer is long enough for the blocks the stream's parser makes its events
// in to be used again many times over.
TEST_F(ChatStreamImplTest, MessagesCarryTheTimesTheyArrivedAt) {
  constexpr size_t kPieces = 3000;
  std::string events;
  std::vector<std::string> texts;
  for (size_t i = 0; i < kPieces; ++i) {
    texts.push_back(R"({"type":"text","msg":"piece )" + std::to_string(i) +
                    R"("})");
    events += "data: " + texts.back() + "\n\n";
  }
  texts.push_back("[DONE]");
  events += "data: [DONE]\n\n";
  const std::string url = Stream(events);
  for (const int64_t configured : {60, 0}) {
    SCOPED_TRACE(configured);
    SetConfig(kFrequencyKey, configured);
    RecordingCallback callback;
    const uint64_t tick_before =
        static_cast<uint64_t>(util::time::GetTickTimestampMsec());
    const uint64_t server_before =
        static_cast<uint64_t>(util::time::GetServerTimestamp(1));
    auto stream = Open(url, &callback);
    ASSERT_TRUE(
        RunUntil([&] { return stream->state() == ChatStreamState::kClosed; }));
    const uint64_t tick_after =
        static_cast<uint64_t>(util::time::GetTickTimestampMsec());
    const uint64_t server_after =
        static_cast<uint64_t>(util::time::GetServerTimestamp(1));
    std::vector<uint64_t> ticks;
    std::vector<uint64_t> server_times;
    std::vector<std::string> heard;
    OnMain([&] {
      ticks = callback.ticks;
      server_times = callback.server_times;
      heard = callback.data_texts;
    });
    EXPECT_EQ(heard, texts);
    ASSERT_EQ(ticks.size(), kPieces + 1);
    ASSERT_EQ(server_times.size(), kPieces + 1);
    for (size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i], tick_before) << i;
      EXPECT_LE(ticks[i], tick_after) << i;
      if (i > 0)
        EXPECT_GE(ticks[i], ticks[i - 1]) << i;
      EXPECT_GE(server_times[i], server_before) << i;
      EXPECT_LE(server_times[i], server_after) << i;
    }
  }
}

// The message events of a stream's batches are made once and handed to the
// callback again: each batch's list holds that batch's messages alone, in
// order, whether it is larger or smaller than the one before, and a batch
// delivered from inside another's callback has a list of its own, which
// leaves the outer one whole.
TEST_F(ChatStreamImplTest, EveryBatchListsItsOwnMessages) {
  class NestingCallback : public RecordingCallback {
   public:
    void OnMessages(
        ChatStream* stream,
        const std::vector<std::unique_ptr<ChatStreamOnMessageEvent>>& events)
        override {
      if (nested) {
        auto inner = std::move(nested);
        nested = nullptr;
        inner();
      }
      RecordingCallback::OnMessages(stream, events);
    }
    std::function<void()> nested;
  };
  auto batch_of = [](const std::vector<std::string>& texts) {
    std::vector<sse::SSEParsedEvent> events(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
      events[i].data = Parsed("", texts[i]);
    return events;
  };
  const std::vector<std::vector<std::string>> batches = {
      {"a1", "a2", "a3"}, {"b1"}, {"c1", "c2", "c3", "c4", "c5"}, {}, {"d1"}};
  NestingCallback callback;
  std::vector<std::string> calls;
  std::vector<std::string> texts;
  auto stream =
      Open(peer_.Url("/sse/silent"), &callback, [&](ChatStreamImpl& made) {
        for (const auto& texts_of_batch : batches) {
          auto events = batch_of(texts_of_batch);
          made.OnEvents(nullptr, events);
        }
        // The nested batch is heard first: the outer one's callback hears it
        // before it reads its own list.
        callback.nested = [&] {
          auto inner = batch_of({"n1", "n2", "n3", "n4", "n5", "n6", "n7"});
          made.OnEvents(nullptr, inner);
        };
        auto outer = batch_of({"o1", "o2"});
        made.OnEvents(nullptr, outer);
        auto after = batch_of({"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"});
        made.OnEvents(nullptr, after);
        calls = callback.calls;
        texts = callback.data_texts;
        made.SetCallback(nullptr);
      });
  EXPECT_EQ(calls,
            (std::vector<std::string>{"messages 3", "messages 1", "messages 5",
                                      "messages 0", "messages 1", "messages 7",
                                      "messages 2", "messages 8"}));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "a1", "a2", "a3", "b1", "c1", "c2", "c3", "c4", "c5",
                       "d1", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "o1",
                       "o2", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}));
}

}  // namespace
}  // namespace kevda
