#include "kevda/services/sse/sse_request_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "base/net/sse/sse_parser.h"
#include "base/net/tls_config.h"
#include "kevda/services/sse/sse_test_fixture_for_test.h"
#include "util/time/time_util.h"

namespace kevda::sse {
namespace {

using base::threading::LooperThread;
using base::threading::test::ManualClock;
using base::threading::test::RunLooperUntilIdle;

// The main looper on a thread of its own, as in production: requests are
// built, sent and ended there, and what a listener recorded is read here
// once RunUntil saw it there.
class SSEDeliveryTest : public test::SSETest {
 protected:
  SSEDeliveryTest() : SSETest() {}

  void Send(std::unique_ptr<SSERequest> request,
            test::RecordingListener* listener,
            std::shared_ptr<base::CancellationToken> token = nullptr) {
    OnMain([&] {
      scope_.SendRequest(std::move(request), listener, test::CopyingParser(),
                         std::move(token));
    });
  }
  // Built on the main looper, where the default configuration is kept.
  std::unique_ptr<SSERequest> BuildOnMain(const std::string& path,
                                          uint8_t frequency = 0) {
    std::unique_ptr<SSERequest> request;
    OnMain([&] { request = Build(path, frequency); });
    return request;
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = log_.temp().Path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
          c == '_' || c == '/')
        out += c;
      else {
        char buffer[4];
        snprintf(buffer, sizeof(buffer), "%%%02X",
                 static_cast<unsigned char>(c));
        out += buffer;
      }
    }
    return out;
  }

  SSERequestScope scope_;
};

// Headers, then every event in stream order, then the completion; only data
// of exactly "[DONE]" is the end marker, and it is still delivered.
TEST_F(SSEDeliveryTest, HeadersEventsAndCompletionInOrderSinglyOrBatched) {
  const std::string stream =
      "data: a\n\n"
      "data: [DONE] \n\n"
      "data: [done]\n\n"
      "event: x\ndata: b\n\n"
      "event: other\ndata: [DONE]\n\n";
  const std::string file = WriteFile("stream.txt", stream);
  for (uint8_t frequency : {0, 60, 200}) {
    SCOPED_TRACE(static_cast<int>(frequency));
    test::RecordingListener listener;
    Send(BuildOnMain("/sse/replay?file=" + Escape(file) +
                         "&headers=" + Escape("{\"x-traceid\": \"t1\"}"),
                     frequency),
         &listener);
    ASSERT_TRUE(RunUntil([&] { return listener.completions == 1; }));
    EXPECT_EQ(listener.status, 200);
    EXPECT_EQ(listener.events, (std::vector<std::string>{
                                   "a", "[DONE] ", "[done]", "b", "[DONE]"}));
    ASSERT_GE(listener.calls.size(), 3u);
    EXPECT_EQ(listener.calls.front(), "headers");
    EXPECT_EQ(listener.calls.back(), "complete");
    for (size_t i = 1; i + 1 < listener.calls.size(); ++i)
      EXPECT_EQ(listener.calls[i], frequency ? "events" : "event");
    bool traced = false;
    for (const auto& header : listener.headers)
      traced |= header.name == "x-traceid" && header.value == "t1";
    EXPECT_TRUE(traced);
    const auto reports = EventsOf("kevda_sse_response");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().params.size(), 21u);
    EXPECT_EQ(reports.back().params.at("MV518"), "1");
    EXPECT_EQ(reports.back().params.at("MV519"), "0");
    EXPECT_EQ(reports.back().params.at("MV513"), "0");
  }
}

// Records when each batch reached it.
struct TimedListener : test::RecordingListener {
  void OnEvents(SSERequest* request,
                std::vector<SSEParsedEvent>& batch) override {
    batch_sizes.push_back(batch.size());
    times.push_back(std::chrono::steady_clock::now());
    RecordingListener::OnEvents(request, batch);
  }
  std::vector<size_t> batch_sizes;
  std::vector<std::chrono::steady_clock::time_point> times;
};

int64_t MillisBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from)
      .count();
}

// Three batches a second: the timer ticks every 333 ms from the start, each
// tick a period after the one before ran, so the n-th batch (the
// completion's last one aside) goes out no sooner than n periods after the
// start; the first events wait for a tick too. Measured from the start, not
// from the batch before: a busy main looper that runs one tick late hands
// that batch over late, and the next tick's batch then follows it by less
// than a period.
TEST_F(SSEDeliveryTest, BatchesGoOutOnTheTimersTicks) {
  // Some slack for the clock's rounding; a tick never comes early.
  constexpr int64_t kTickMs = 1000 / 3 - 3;
  TimedListener listener;
  const auto sent = std::chrono::steady_clock::now();
  Send(BuildOnMain("/sse/events?n=12&delay_ms=80", 3), &listener);
  ASSERT_TRUE(RunUntil([&] { return listener.completions == 1; }));
  ASSERT_EQ(listener.events.size(), 13u);
  EXPECT_EQ(listener.events.back(), "[DONE]");
  ASSERT_GE(listener.times.size(), 2u);
  EXPECT_GE(MillisBetween(sent, listener.times[0]), kTickMs);
  for (size_t i = 1; i + 1 < listener.times.size(); ++i) {
    EXPECT_GE(MillisBetween(sent, listener.times[i]),
              static_cast<int64_t>(i + 1) * kTickMs)
        << "batch " << i;
  }
  EXPECT_EQ(listener.calls.back(), "complete");
}

// A stream shorter than one period of the timer: no tick finds an event, so
// all of them reach the listener in one batch right before the completion;
// ticks while nothing waits call nothing.
TEST_F(SSEDeliveryTest, LastBatchRightBeforeCompletionAndIdleTicksAreSilent) {
  TimedListener short_stream;
  Send(BuildOnMain("/sse/events?n=3&delay_ms=10", 1), &short_stream);
  ASSERT_TRUE(RunUntil([&] { return short_stream.completions == 1; }));
  EXPECT_EQ(short_stream.calls,
            (std::vector<std::string>{"headers", "events", "complete"}));
  EXPECT_EQ(short_stream.batch_sizes, std::vector<size_t>{4});

  // Sixty ticks a second over a stream that stands still after one event;
  // the ticks come by this clock, one period at a time, for 300 ms.
  TimedListener held;
  Send(BuildOnMain("/sse/hold?key=idle", 60), &held);
  ASSERT_TRUE(RunUntil([&] { return !held.events.empty(); }));
  {
    ManualClock clock;
    for (int tick = 0; tick < 18; ++tick) {
      clock.Advance(std::chrono::milliseconds(1000 / 60 + 1));
      RunMain();
    }
  }
  EXPECT_EQ(held.calls, (std::vector<std::string>{"headers", "events"}));
  Fetch("/release?key=idle");
  ASSERT_TRUE(RunUntil([&] { return held.completions == 1; }));
  EXPECT_EQ(held.events, (std::vector<std::string>{"held", "released"}));
  EXPECT_EQ(held.calls.back(), "complete");
}

// Only data of exactly "[DONE]" is the end marker, whatever the event's
// name; done received is set before the marker reaches the listener, also
// when it waits in a batch, and the marker is delivered like any event.
TEST_F(SSEDeliveryTest, EndMarkerSetsDoneBeforeItsEventArrives) {
  struct DoneListener : test::RecordingListener {
    void OnEvent(SSERequest* request,
                 int64_t error_code,
                 const std::string& event,
                 SSEData& data) override {
      RecordingListener::OnEvent(request, error_code, event, data);
      done_at.push_back(impl->done_received());
    }
    void OnEvents(SSERequest* request,
                  std::vector<SSEParsedEvent>& batch) override {
      RecordingListener::OnEvents(request, batch);
      done_at.resize(events.size(), impl->done_received());
    }
    SSERequestImpl* impl = nullptr;
    std::vector<bool> done_at;
  };
  const struct {
    const char* name;
    std::string stream;
    int marker;  // index of the end marker, -1 for none
  } cases[] = {
      {"near misses are plain data",
       "data: [DONE] \n\n"
       "data: [done]\n\n"
       "data:  [DONE]\n\n"
       "data: [DONE]\ndata:\n\n"
       "data: DONE\n\n",
       -1},
      {"the marker after ordinary events",
       "data: a\n\ndata: b\n\ndata: [DONE]\n\n", 2},
      {"the marker under any event name, events after it",
       "data: a\n\nevent: other\ndata: [DONE]\n\ndata: tail\n\n", 1},
  };
  for (const auto& c : cases) {
    for (uint8_t frequency : {0, 60}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frequency));
      const std::string file = WriteFile("marker.txt", c.stream);
      DoneListener listener;
      std::unique_ptr<SSERequestImpl> impl;
      bool finished = false;
      OnMain([&] {
        impl = std::make_unique<SSERequestImpl>(
            Build("/sse/replay?file=" + Escape(file), frequency), &listener,
            test::CopyingParser(), base::threading::LooperThread::MainLooper());
        listener.impl = impl.get();
        impl->Execute([&] { finished = true; });
      });
      bool ended =
          RunUntil([&] { return listener.completions == 1 && finished; });
      bool done_received = false;
      OnMain([&] {
        done_received = impl->done_received();
        impl.reset();
      });
      ASSERT_TRUE(ended);
      ASSERT_EQ(listener.done_at.size(), listener.events.size());
      for (size_t i = 0; i < listener.events.size(); ++i) {
        const bool at_or_after =
            c.marker >= 0 && static_cast<int>(i) >= c.marker;
        if (at_or_after) {
          EXPECT_TRUE(listener.done_at[i]) << i;
        } else if (frequency == 0) {
          EXPECT_FALSE(listener.done_at[i]) << i;
        }
      }
      if (c.marker >= 0) {
        EXPECT_EQ(listener.events[c.marker], "[DONE]");
      }
      EXPECT_EQ(done_received, c.marker >= 0);
      EXPECT_EQ(EventsOf("kevda_sse_response").back().params.at("MV518"),
                c.marker >= 0 ? "1" : "0");
    }
  }
}

// A stream whose headers said 200 and that then broke reports an
// interrupt; one that breaks the parser's limits completes with the
// parser's code.
TEST_F(SSEDeliveryTest, InterruptAndParserLimitInTheReport) {
  test::RecordingListener cut;
  Send(BuildOnMain("/sse/close_mid?abrupt=1"), &cut);
  ASSERT_TRUE(RunUntil([&] { return cut.completions == 1; }));
  EXPECT_EQ(cut.header_status, 200);
  EXPECT_NE(cut.status, 200);
  auto reports = EventsOf("kevda_sse_response");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].params.at("MV513"), "1");
  EXPECT_EQ(reports[0].params.at("MV518"), "0");
  EXPECT_EQ(reports[0].params.at("MV520"), "/sse/close_mid");

  test::RecordingListener huge;
  Send(BuildOnMain("/sse/huge?bytes=1100000"), &huge);
  ASSERT_TRUE(RunUntil([&] { return huge.completions == 1; }));
  EXPECT_EQ(huge.detail_error, base::net::SSEParser::kErrorLineTooLong);
}

// Over TLS: a peer whose certificate chains to a trusted CA streams as
// over plain HTTP; one whose CA is unknown is refused before any header or
// event reaches the listener.
TEST_F(SSEDeliveryTest, StreamsOverTlsOnlyFromATrustedPeer) {
  const std::string dir = log_.temp().Path("tls");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(
      base::net::test::MakeTestCertificates(dir, "trusted", "127.0.0.1"));
  ASSERT_TRUE(
      base::net::test::MakeTestCertificates(dir, "unknown", "127.0.0.1"));
  ASSERT_TRUE(base::net::AddTrustedCaFile(dir + "/trusted_ca.pem"));
  const struct {
    const char* name;
    bool trusted;
  } cases[] = {{"trusted", true}, {"unknown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir + "/" + c.name;
    base::net::test::SSETestPeer tls_peer(
        {"--cert", p + "_cert.pem", "--key", p + "_key.pem"});
    ASSERT_NE(tls_peer.port(), 0);
    test::RecordingListener listener;
    std::unique_ptr<SSERequest> request;
    OnMain([&] {
      request =
          SSERequestBuilder(tls_peer.Url("/sse/events?n=3", "127.0.0.1", true),
                            SSERequest::kGet)
              .Build();
    });
    Send(std::move(request), &listener);
    ASSERT_TRUE(RunUntil([&] { return listener.completions == 1; }));
    if (c.trusted) {
      EXPECT_EQ(listener.status, 200);
      ASSERT_EQ(listener.events.size(), 4u);
      EXPECT_EQ(listener.events.back(), "[DONE]");
      EXPECT_EQ(listener.calls.front(), "headers");
    } else {
      EXPECT_NE(listener.status, 200);
      EXPECT_NE(listener.connect_error, 0);
      EXPECT_EQ(listener.calls, std::vector<std::string>{"complete"});
    }
  }
}

// What the base client hands over with a completion.
class PlainResponse final : public base::net::SSEResponse {
 public:
  explicit PlainResponse(int32_t status) : status_(status) {}
  int32_t GetStatusCode() const override { return status_; }
  int32_t GetConnectErrorCode() const override { return 0; }
  int32_t GetDetailErrorCode() const override { return 0; }
  base::net::Connection::Statistics GetStatistics() const override {
    return {};
  }
  bool IsUseHttp3() const override { return false; }

 private:
  int32_t status_;
};

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A dispatcher fed by hand, as the base client feeds it: every event of a
// read arrives before any task of the loopers runs, so the events travel
// together; `listener` hears them through a request that was never sent.
class SSEBatchTest : public SSEDeliveryTest {
 protected:
  // Made on the main looper and let go there.
  struct Road {
    Road() = default;
    Road(Road&&) = default;
    ~Road() {
      auto go = [this] {
        impl.reset();
        delegate.reset();
      };
      if (!base::threading::test::RunOnMainLooper(go))
        go();
    }
    std::unique_ptr<SSERequestImpl> impl;
    std::shared_ptr<MainLooperDispatcherDelegate> delegate;
  };
  Road Open(SSEEventListener* listener,
            uint8_t frequency,
            SSEMessageParser parser = test::CopyingParser()) {
    Road road;
    OnMain([&] {
      road.impl = std::make_unique<SSERequestImpl>(
          Build("/sse/events?n=1"), listener, std::move(parser),
          base::threading::LooperThread::MainLooper());
      road.delegate = std::make_shared<MainLooperDispatcherDelegate>(
          road.impl.get(), base::threading::LooperThread::MainLooper());
      road.delegate->Start(frequency);
    });
    return road;
  }
  // A read while the main looper is busy with this task, so that none of
  // its tasks runs in between (as on the client's thread, whose reads come
  // faster than the main looper turns).
  void ReadHoldingMain(
      MainLooperDispatcherDelegate& delegate,
      const std::vector<std::pair<int64_t, std::string>>& events,
      bool end) {
    OnMain([&] { Read(delegate, events, end); });
  }
  size_t HeldBytes(MainLooperDispatcherDelegate& delegate) {
    size_t held = 0;
    OnMain([&] { held = delegate.held_bytes(); });
    return held;
  }
  // One read: the events, then (when `end`) the completion, all before the
  // loopers run a task.
  static void Read(MainLooperDispatcherDelegate& delegate,
                   const std::vector<std::pair<int64_t, std::string>>& events,
                   bool end) {
    for (const auto& [code, data] : events)
      delegate.OnEvent(nullptr, code, "", Bytes(data));
    if (end)
      delegate.OnComplete(nullptr, std::make_unique<PlainResponse>(200));
  }
  // One read as a client that hands a read's events together does: named
  // events, then (when `end`) the completion.
  static void ReadTogether(
      MainLooperDispatcherDelegate& delegate,
      const std::vector<std::pair<std::string, std::string>>& events,
      bool end) {
    std::vector<base::net::SSEEventView> views;
    for (const auto& [name, data] : events)
      views.push_back({name, data, {}});
    delegate.OnEvents(nullptr, views);
    if (end)
      delegate.OnComplete(nullptr, std::make_unique<PlainResponse>(200));
  }
  // Runs the loopers until the dispatcher holds nothing, then what is still
  // on its way to the listener: parsed on the compute looper, handed over on
  // this one, twice over.
  void Settle(MainLooperDispatcherDelegate& delegate) {
    ASSERT_TRUE(RunUntil([&] { return delegate.held_bytes() == 0; }));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::ComputeLooper()));
      RunMain();
    }
  }
};

// The listener ends the request at the second event of a read: none of the
// read's later events reaches anyone, whether the request was cancelled or
// destroyed, delivered singly or held for a batch, and the bytes of the
// dropped events leave the stream's keeping.
TEST_F(SSEBatchTest, NoEventOfAReadAfterTheListenerEndsTheRequest) {
  struct EndingListener : test::RecordingListener {
    void OnEvent(SSERequest* request,
                 int64_t error_code,
                 const std::string& event,
                 SSEData& data) override {
      RecordingListener::OnEvent(request, error_code, event, data);
      if (events.size() == 2)
        end();
    }
    std::function<void()> end;
  };
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
    EndingListener listener;
    Road road = Open(&listener, 0);
    listener.end = [&] {
      if (destroy) {
        // What the request's destructor does to its dispatcher.
        road.delegate->SetTarget(nullptr);
        road.impl.reset();
      } else {
        road.impl->Cancel();
      }
    };
    ReadHoldingMain(*road.delegate, {{0, "a"}, {0, "b"}, {0, "c"}, {0, "d"}},
                    false);
    Settle(*road.delegate);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"a", "b"}));
    // Nor does a later read.
    ReadHoldingMain(*road.delegate, {{0, "e"}}, true);
    Settle(*road.delegate);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listener.completions, 0);
  }
}

// A read that carries events, the parser's error and the completion: every
// event before the error reaches the listener in order, then the error
// once, then the completion once; with batching the last batch holds them
// all and the end marker of the read has set done received.
TEST_F(SSEBatchTest, EventsErrorAndEndOfOneReadInOrder) {
  const struct {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> read;
    std::vector<int64_t> codes;
    bool done;
  } cases[] = {
      {"an error after events",
       {{0, "a"}, {0, "b"}, {base::net::SSEParser::kErrorLineTooLong, ""}},
       {0, 0, base::net::SSEParser::kErrorLineTooLong},
       false},
      {"the end marker with the last events",
       {{0, "a"}, {0, "b"}, {0, "[DONE]"}},
       {0, 0, 0},
       true},
  };
  for (const auto& c : cases) {
    for (uint8_t frequency : {0, 60}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(frequency));
      test::RecordingListener listener;
      Road road = Open(&listener, frequency);
      ReadHoldingMain(*road.delegate, c.read, true);
      Settle(*road.delegate);
      EXPECT_EQ(listener.error_codes, c.codes);
      ASSERT_EQ(listener.events.size(), c.read.size());
      for (size_t i = 0; i < c.read.size(); ++i)
        EXPECT_EQ(listener.events[i], c.read[i].second) << i;
      EXPECT_EQ(listener.completions, 1);
      ASSERT_FALSE(listener.calls.empty());
      EXPECT_EQ(listener.calls.back(), "complete");
      bool done_received = !c.done;
      OnMain([&] { done_received = road.impl->done_received(); });
      EXPECT_EQ(done_received, c.done);
      if (frequency) {
        EXPECT_EQ(listener.calls,
                  (std::vector<std::string>{"events", "complete"}));
      }
    }
  }
}

// Reads from the client's thread while the loopers run: every event
// arrives once and in stream order across reads, and what the stream holds
// is the bytes of the events not yet handed over, batch by batch.
TEST_F(SSEBatchTest, OrderAcrossReadsAndHeldBytesPerBatch) {
  // Names of several lengths, none among them, next to the data: what the
  // parser gets back is each event's own name and data.
  const SSEMessageParser naming = [](int64_t, const std::string& event,
                                     const std::vector<uint8_t>& data) {
    return std::static_pointer_cast<void>(std::make_shared<std::string>(
        event + "|" + std::string(data.begin(), data.end())));
  };
  const std::string names[] = {"", "speech_type", "x"};
  for (bool together : {false, true}) {
    for (uint8_t frequency : {0, 60}) {
      SCOPED_TRACE(std::to_string(frequency) + (together ? " together" : ""));
      test::RecordingListener listener;
      Road road =
          Open(&listener, frequency, together ? naming : test::CopyingParser());
      constexpr int kReads = 200;
      constexpr int kPerRead = 7;
      std::thread client([&] {
        for (int r = 0; r < kReads; ++r) {
          const bool end = r + 1 == kReads;
          if (together) {
            std::vector<std::pair<std::string, std::string>> read;
            for (int i = 0; i < kPerRead; ++i) {
              const int n = r * kPerRead + i;
              read.push_back({names[n % 3], std::to_string(n)});
            }
            ReadTogether(*road.delegate, read, end);
          } else {
            std::vector<std::pair<int64_t, std::string>> read;
            for (int i = 0; i < kPerRead; ++i)
              read.push_back({0, std::to_string(r * kPerRead + i)});
            Read(*road.delegate, read, end);
          }
          // Now and then the reads wait for the road to hand over all it
          // holds, so that batches end in different places.
          if (r % 16 == 0 && !end) {
            EXPECT_TRUE(base::threading::test::WaitUntil(
                [&] { return HeldBytes(*road.delegate) == 0; }));
          }
        }
      });
      ASSERT_TRUE(RunUntil([&] { return listener.completions == 1; }));
      client.join();
      ASSERT_EQ(listener.events.size(), size_t{kReads * kPerRead});
      for (size_t i = 0; i < listener.events.size(); ++i) {
        ASSERT_EQ(listener.events[i],
                  together ? names[i % 3] + "|" + std::to_string(i)
                           : std::to_string(i));
      }
      EXPECT_EQ(HeldBytes(*road.delegate), 0u);
    }
  }

  // Held for a batch: the bytes stay counted until the tick hands the batch
  // over.
  test::RecordingListener held;
  Road road = Open(&held, 1);
  ReadHoldingMain(*road.delegate, {{0, "abc"}, {0, "de"}}, false);
  ASSERT_TRUE(RunUntil([&] { return held.calls.size() == 1; }));
  EXPECT_EQ(held.events, (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(HeldBytes(*road.delegate), 0u);
  ReadHoldingMain(*road.delegate, {{0, "fgh"}}, false);
  // Parsed on the compute looper, then held on the main one for the next
  // tick.
  ASSERT_TRUE(RunLooperUntilIdle(LooperThread::ComputeLooper()));
  RunMain();
  // One task: the tick cannot hand the batch over between the reads.
  size_t calls = 0, held_then = 0, held_after = 0, events = 0;
  OnMain([&] {
    calls = held.calls.size();
    held_then = road.delegate->held_bytes();
    // The request goes: what waited for the tick leaves the stream's keeping.
    road.delegate->SetTarget(nullptr);
    held_after = road.delegate->held_bytes();
    events = held.events.size();
  });
  if (calls == 1) {
    EXPECT_EQ(held_then, 3u);
  }
  EXPECT_EQ(held_after, 0u);
  EXPECT_EQ(events, calls == 1 ? 2u : 3u);
}

// The parser's batch time: one clock read for every event of a read, also
// when parsing them takes longer than a tick of the clock, a fresh one for
// the next batch, and the present time outside a parse.
TEST_F(SSEBatchTest, TheEventsOfABatchShareOneClockRead) {
  std::mutex mutex;
  std::vector<int64_t> ticks;  // guarded by mutex
  const SSEMessageParser parser = [&](int64_t, const std::string&,
                                      const std::vector<uint8_t>& data) {
    const int64_t tick = ParseBatchTickMsec();
    // The first event of a read is parsed across a step of the clock.
    if (data == Bytes("first")) {
      EXPECT_TRUE(base::threading::test::WaitUntil(
          [&] { return util::time::GetTickTimestampMsec() > tick; }));
    }
    std::lock_guard lock(mutex);
    ticks.push_back(tick);
    return std::static_pointer_cast<void>(
        std::make_shared<std::string>(data.begin(), data.end()));
  };
  test::RecordingListener listener;
  Road road = Open(&listener, 0, parser);
  std::vector<std::pair<std::string, std::string>> read = {{"", "first"}};
  for (int i = 0; i < 9; ++i)
    read.push_back({"", std::to_string(i)});
  int64_t last = -1;
  for (bool end : {false, true}) {
    SCOPED_TRACE(end ? "second read" : "first read");
    const int64_t before = util::time::GetTickTimestampMsec();
    ReadTogether(*road.delegate, read, end);
    Settle(*road.delegate);
    std::vector<int64_t> of_read;
    {
      std::lock_guard lock(mutex);
      of_read = std::move(ticks);
      ticks.clear();
    }
    ASSERT_EQ(of_read.size(), read.size());
    for (int64_t tick : of_read)
      EXPECT_EQ(tick, of_read[0]);
    EXPECT_GE(of_read[0], before);
    EXPECT_GT(of_read[0], last);
    last = of_read[0];
    // The next read comes after the clock has moved on.
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return util::time::GetTickTimestampMsec() > last; }));
  }
  EXPECT_GT(ParseBatchTickMsec(), last);
  EXPECT_EQ(listener.events.size(), 2 * read.size());
}

// Pieces that come with no client of the request's own (a simulated
// stream has none, a mocked one brings the mocker's real client) are held
// and delivered past the high mark without pausing anything: there is
// nothing here to pause, nor to resume later.
TEST_F(SSEBatchTest, PiecesWithoutTheRequestsClientNeverPause) {
  SetSSEHeldBytesHighMark(16);
  test::RecordingListener listener;
  Road road = Open(&listener, 0);
  const std::string big(64, 'x');
  ReadHoldingMain(*road.delegate, {{0, big}, {0, big}}, /*end=*/true);
  EXPECT_FALSE(road.delegate->reading_paused());
  ASSERT_TRUE(RunUntil([&] { return listener.completions == 1; }));
  EXPECT_EQ(listener.events, (std::vector<std::string>{big, big}));
  EXPECT_EQ(HeldBytes(*road.delegate), 0u);
}

// The target is the listener looper's: setting it there is quiet, setting
// it from another thread says so.
TEST_F(SSEBatchTest, SetTargetOffTheListenerLooperIsLogged) {
  test::RecordingListener listener;
  Road road = Open(&listener, 0);
  const std::string line = "SetTarget current looper is not listener_looper_";
  OnMain([&] { road.delegate->SetTarget(road.impl.get()); });
  EXPECT_EQ(log_.Count(line), 0u);
  road.delegate->SetTarget(road.impl.get());
  EXPECT_EQ(log_.Count(line), 1u);
}

TEST(TrimPathIdSegmentTest, RemovesOneTrailingIdentifier) {
  const struct {
    const char* path;
    const char* trimmed;
  } cases[] = {
      {"/api/chat/3f2a9c1e-77b0-4d2e-9a51-0c6f5e1b2d3a", "/api/chat"},
      {"/x/a-b-c", "/x"},
      {"/a-b", ""},
      {"/api/chat/abc123", "/api/chat/abc123"},
      {"/api/chat/a_b-c", "/api/chat/a_b-c"},
      {"/api/chat/a-b/", "/api/chat/a-b/"},
      {"/api/chat/-a", "/api/chat/-a"},
      {"/api/chat/a-", "/api/chat/a-"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrimPathIdSegment(c.path), c.trimmed) << c.path;
}

// What the builder sends, as the peer saw it.
TEST_F(SSEDeliveryTest, BuilderHeadersAndParametersOnTheWire) {
  struct Case {
    const char* name;
    SSERequest::Method method;
    std::function<void(SSERequest&)> add;
    const char* body;
  };
  const Case cases[] = {
      {"params as a JSON object of strings", SSERequest::kPost,
       [](SSERequest& r) { r.AddParam("a", "1"); }, "{\"a\":\"1\"}"},
      {"body then params: the body stays", SSERequest::kPost,
       [](SSERequest& r) {
         r.SetBody({'h', 'i'});
         r.AddParam("a", "1");
       },
       "hi"},
      {"params then body: the params stay", SSERequest::kPost,
       [](SSERequest& r) {
         r.AddParam("a", "1");
         r.SetBody({'h', 'i'});
       },
       "{\"a\":\"1\"}"},
      {"GET carries neither", SSERequest::kGet,
       [](SSERequest& r) {
         r.AddParam("a", "1");
         r.SetBody({'h', 'i'});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SSERequest> request;
    OnMain([&] {
      request = SSERequestBuilder(peer_.Url("/sse/echo?all=1"), c.method)
                    .SetHttpsOnly(false)
                    .AddHeaders({{"X-Test", "first"}, {"x-lang", "caller"}})
                    .AddHeaders({{"X-Test", "second"}})
                    .Build();
      request->AddHeader("", "ignored");
      c.add(*request);
    });
    test::RecordingListener listener;
    Send(std::move(request), &listener);
    ASSERT_TRUE(RunUntil([&] { return listener.completions == 1; }));
    ASSERT_EQ(listener.events.size(), 1u);
    base::json::JsonValue echo;
    ASSERT_EQ(echo.ParseFromJson(listener.events[0], listener.events[0].size()),
              0);
    std::string body = echo["body"].AsString();
    std::erase_if(body, [](char ch) { return ch == ' ' || ch == '\n'; });
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(echo["headers"]["x-test"].AsString(), "first");
    EXPECT_EQ(echo["headers"]["accept"].AsString(), "text/event-stream");
  }
}

// The token and user id kept for interceptors reach them, never the log.
TEST_F(SSEDeliveryTest, AuthValuesReachInterceptorsButNotTheLog) {
  struct Interceptor : SSEResponseInterceptor {
    void OnComplete(const SSERequest* request,
                    std::pair<int32_t, int32_t> codes) override {
      auth = request->GetAuthHeaders();
      status = codes.first;
    }
    std::pair<std::string, std::string> auth;
    int32_t status = 0;
  } interceptor;
  std::unique_ptr<SSERequest> request;
  OnMain([&] {
    AddGlobalSSEResponseInterceptor(&interceptor);
    request = SSERequestBuilder(peer_.Url("/sse/echo"), SSERequest::kGet)
                  .SetHttpsOnly(false)
                  .AddHeaders({{"X-Token", "tok-5e1f7a"},
                               {"X-ID", "uid-93b2c4"},
                               {"x-token", "lower-case-77"}})
                  .Build();
  });
  EXPECT_EQ(
      request->GetAuthHeaders(),
      std::make_pair(std::string("uid-93b2c4"), std::string("tok-5e1f7a")));
  test::RecordingListener listener;
  Send(std::move(request), &listener);
  const bool completed = RunUntil([&] { return listener.completions == 1; });
  OnMain([&] { RemoveGlobalSSEResponseInterceptor(&interceptor); });
  ASSERT_TRUE(completed);
  EXPECT_EQ(interceptor.status, 200);
  EXPECT_EQ(interceptor.auth.second, "tok-5e1f7a");
  const std::string log = log_.Text();
  EXPECT_NE(log.find(" cost_time:"), std::string::npos);
  EXPECT_EQ(log.find("tok-5e1f7a"), std::string::npos);
  EXPECT_EQ(log.find("uid-93b2c4"), std::string::npos);
}

// A flood while the main looper stands still: the stream stops reading
// once it holds the high mark, the peer's writes stall, and afterwards every
// event arrives once and in order.
TEST_F(SSEDeliveryTest, FloodWithStalledMainLooperIsBounded) {
  constexpr size_t kHighMark = 64 << 10;
  constexpr size_t kEventBytes = 1024;
  SetSSEHeldBytesHighMark(kHighMark);
  ResetSSEPeakHeldBytes();
  test::RecordingListener listener;
  Send(BuildOnMain("/sse/flood?key=f&size=1024"), &listener);
  ASSERT_TRUE(RunUntil([&] { return !listener.events.empty(); }));
  // From here the main looper stands still, as one held up by other work
  // would, until the peer's writes stall.
  base::threading::test::LooperHold held(LooperThread::MainLooper());
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return Fetch("/flood_stats?key=f").find("\"stalled\": true") !=
               std::string::npos;
      },
      20000));
  const std::string stalled = Fetch("/flood_stats?key=f");
  // The loopers the stream reads and parses on run what they hold; the main
  // looper still stands still, and the peer's writes stay stalled.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::ComputeLooper()));
  }
  EXPECT_EQ(Fetch("/flood_stats?key=f"), stalled);
  // Held: the high mark, one event, and the base layer's pipeline when the
  // pause took hold (see sse_request_impl.h).
  EXPECT_LE(GetSSEPeakHeldBytes(),
            kHighMark + kEventBytes + 64 + kSSEBaseLayerPipelineBytes);

  held.Release();
  Fetch("/release?key=f");
  ASSERT_TRUE(RunUntil([&] { return listener.completions == 1; }));
  EXPECT_EQ(listener.status, 200);
  ASSERT_GE(listener.events.size(), 2u);
  EXPECT_EQ(listener.events.back(), "[DONE]");
  for (size_t i = 0; i + 1 < listener.events.size(); ++i) {
    const std::string& data = listener.events[i];
    ASSERT_EQ(std::atoll(data.c_str()), static_cast<long long>(i)) << i;
  }
  const std::string done = Fetch("/flood_stats?key=f");
  EXPECT_NE(
      done.find("\"events\": " + std::to_string(listener.events.size() - 1)),
      std::string::npos)
      << done;
}

}  // namespace
}  // namespace kevda::sse
