#include "base/net/sse/sse_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/http_client.h"
#include "base/net/sse/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace base::net {
namespace sse_client_test {
namespace {

using threading::Looper;
using threading::LooperThread;
using threading::test::WaitUntil;

struct Ev {
  int64_t error = 0;
  std::string event;
  std::string data;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.error << " \"" << e.event << "\" \"" << e.data << "\"}";
}

// Records what a stream tells its delegate, and checks the order and the
// thread of the calls as they come.
class Recorder : public SSEClientDelegate {
 public:
  explicit Recorder(std::shared_ptr<Looper> looper)
      : looper_(std::move(looper)) {}

  void OnResponseHeaders(SSEClient* client,
                         const std::vector<SSEHeader>& headers,
                         std::unique_ptr<SSEResponse> response) override {
    std::lock_guard<std::mutex> lock(mu_);
    Check(client);
    if (header_calls_ > 0 || !events_.empty() || complete_calls_ > 0)
      order_ok_ = false;
    ++header_calls_;
    header_status_ = response->GetStatusCode();
    headers_ = headers;
  }

  void OnEvent(SSEClient* client,
               int64_t error_code,
               const std::string& event,
               std::vector<uint8_t> data) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Check(client);
      if (complete_calls_ > 0)
        order_ok_ = false;
      events_.push_back(
          {error_code, event, std::string(data.begin(), data.end())});
    }
    if (on_event)
      on_event(client);
  }

  bool TakesEventBatches() const override { return batches; }
  void OnEvents(SSEClient* client,
                const std::vector<SSEEventView>& events) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Check(client);
      if (complete_calls_ > 0 || events.empty())
        order_ok_ = false;
      ++batch_calls_;
      for (const SSEEventView& event : events)
        events_.push_back(
            {0, std::string(event.event), std::string(event.data)});
    }
    if (on_event)
      on_event(client);
  }

  void OnComplete(SSEClient* client,
                  std::unique_ptr<SSEResponse> response) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      Check(client);
      ++complete_calls_;
      status_ = response->GetStatusCode();
      connect_error_ = response->GetConnectErrorCode();
      detail_error_ = response->GetDetailErrorCode();
    }
    if (on_complete)
      on_complete(client);
  }

  bool WaitComplete() {
    return WaitUntil([this] {
      std::lock_guard<std::mutex> lock(mu_);
      return complete_calls_ > 0;
    });
  }
  bool WaitEvents(size_t n) {
    return WaitUntil([this, n] {
      std::lock_guard<std::mutex> lock(mu_);
      return events_.size() >= n;
    });
  }

  std::vector<Ev> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::string Header(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const SSEHeader& h : headers_)
      if (h.name == name)
        return h.value;
    return "";
  }

  std::function<void(SSEClient*)> on_event;
  // Whether the events come a read at once, through OnEvents.
  bool batches = false;
  int batch_calls_ = 0;
  std::function<void(SSEClient*)> on_complete;

  std::mutex mu_;
  int header_calls_ = 0;
  int header_status_ = 0;
  int complete_calls_ = 0;
  int status_ = 0;
  int connect_error_ = 0;
  int detail_error_ = 0;
  bool order_ok_ = true;
  bool on_looper_ = true;
  SSEClient* expected_client_ = nullptr;

 private:
  void Check(SSEClient* client) {
    if (!looper_->IsCurrent())
      on_looper_ = false;
    if (expected_client_ && client != expected_client_)
      order_ok_ = false;
  }

  std::shared_ptr<Looper> looper_;
  std::vector<SSEHeader> headers_;
  std::vector<Ev> events_;
};

class SSEClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(peer_.port(), 0) << "test peer did not start";
  }
  void TearDown() override {
    client_.reset();
    looper_->Quit();
  }

  // Starts a stream of `path` with `recorder_`.
  bool Start(const std::string& path,
             SSEMethod method = SSEMethod::kGet,
             const std::function<void(SSERequest&)>& setup = nullptr) {
    auto request = CreateSSERequest(peer_.Url(path), method);
    if (!request)
      return false;
    request->SetHttpsOnly(false);
    if (setup)
      setup(*request);
    client_ = CreateSSEClient(recorder_, SSEParser::Standard(), looper_);
    if (!client_)
      return false;
    recorder_->expected_client_ = client_.get();
    return client_->Start(std::move(request));
  }

  // A second stream of `path` on a recorder of its own, sent alongside the
  // one under test: once its last event is in, the events the other would
  // have had at the same pace have had their time to arrive.
  struct Twin {
    std::shared_ptr<Recorder> recorder;
    std::unique_ptr<SSEClient> client;
  };
  Twin StartTwin(const std::string& path,
                 const std::function<void(SSERequest&)>& setup = nullptr) {
    Twin twin{std::make_shared<Recorder>(looper_), nullptr};
    auto request = CreateSSERequest(peer_.Url(path), SSEMethod::kGet);
    EXPECT_TRUE(request);
    if (!request)
      return twin;
    request->SetHttpsOnly(false);
    if (setup)
      setup(*request);
    twin.client =
        CreateSSEClient(twin.recorder, SSEParser::Standard(), looper_);
    EXPECT_TRUE(twin.client && twin.client->Start(std::move(request)));
    return twin;
  }

  static std::string Chat(int i) {
    const char* texts[] = {"Hello", " w\xC3\xB6rld",
                           " \xE4\xBD\xA0\xE5\xA5\xBD", " \xF0\x9F\x99\x82",
                           "!"};
    return std::string("{\"type\": \"text\", \"text\": \"") + texts[i % 5] +
           "\", \"seq\": " + std::to_string(i) + "}";
  }

  test::SSETestPeer peer_;
  std::shared_ptr<Looper> looper_ = LooperThread::Create("sse-test");
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>(looper_);
  std::unique_ptr<SSEClient> client_;
};

// Whole streams from a real server: the events arrive whole and in order
// however the server cut them into writes, headers come once before them
// and the completion once after them, all on the client's looper.
TEST_F(SSEClientTest, StreamsDeliverHeadersEventsAndOneCompletion) {
  std::vector<Ev> slow;
  for (int i = 0; i < 10; ++i)
    slow.push_back({0, "", Chat(i)});
  slow.push_back({0, "", "[DONE]"});
  struct {
    const char* name;
    std::string path;
    int status;
    std::vector<Ev> events;
  } cases[] = {
      {"split across writes",
       "/sse/split",
       200,
       {{0, "one", "a"},
        {0, "", "line1\nline2"},
        {0, "", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {0, "two", "{\"k\":1}"}}},
      {"slow stream ending in a done marker", "/sse/events?n=10&delay_ms=20",
       200, slow},
      {"server ends the body mid-event",
       "/sse/close_mid?abrupt=0",
       200,
       {{0, "", "whole"}}},
      {"error status is not parsed, its body is handed on",
       "/sse/status?code=404",
       404,
       {{kSSEErrorNotEventStream, "", "data: not an event stream\n\n"}}},
  };
  for (const auto& c : cases) {
    for (bool batches : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batches ? ", batched" : ""));
      recorder_ = std::make_shared<Recorder>(looper_);
      recorder_->batches = batches;
      ASSERT_TRUE(Start(c.path));
      ASSERT_TRUE(recorder_->WaitComplete());
      EXPECT_EQ(recorder_->events(), c.events);
      // The error event of a reply that is no stream comes alone.
      if (batches && c.events.front().error == 0) {
        EXPECT_GE(recorder_->batch_calls_, 1);
      } else {
        EXPECT_EQ(recorder_->batch_calls_, 0);
      }
      EXPECT_EQ(recorder_->header_calls_, 1);
      EXPECT_EQ(recorder_->header_status_, c.status);
      EXPECT_EQ(recorder_->status_, c.status);
      EXPECT_EQ(recorder_->complete_calls_, 1);
      EXPECT_TRUE(recorder_->order_ok_);
      EXPECT_TRUE(recorder_->on_looper_);
      client_.reset();
    }
  }
}

// Servers that answer with something other than a stream, or hold one open
// without ever finishing an event: each stream ends, with what the server
// said when it said anything, within the read time-out.
TEST_F(SSEClientTest, HostileServersEndTheStreamWithTheirReasons) {
  test::HostileSSETestPeer hostile;
  ASSERT_NE(hostile.port(), 0);
  const std::string envelope_200 =
      "{\"code\": 10001, \"message\": \"quota\", \"data\": null}";
  const std::string envelope_401 =
      "{\"code\": 7, \"message\": \"expired\", \"data\": null}";
  const std::string good = "{\"type\":\"text\",\"msg\":\"Hi\"}";
  struct {
    const char* name;
    std::string path;
    int64_t read_timeout_ms;
    int status;
    int detail;
    std::vector<Ev> events;
  } cases[] = {
      {"JSON envelope with status 200",
       "/hostile/envelope?status=200&code=10001&message=quota",
       0,
       kHttpBadResponse,
       static_cast<int>(kSSEErrorNotEventStream),
       {{kSSEErrorNotEventStream, "", envelope_200}}},
      {"JSON envelope with status 401",
       "/hostile/envelope?status=401&code=7&message=expired",
       0,
       401,
       0,
       {{kSSEErrorNotEventStream, "", envelope_401}}},
      {"reply that is no stream and over the cap",
       "/hostile/big_plain?kb=1024",
       0,
       kHttpBadResponse,
       static_cast<int>(kSSEErrorPlainBodyTooLarge),
       {{kSSEErrorPlainBodyTooLarge, "", ""}}},
      {"a 50 MiB line",
       "/hostile/huge_line?mb=50",
       0,
       kHttpBadResponse,
       static_cast<int>(SSEParser::kErrorLineTooLong),
       {{SSEParser::kErrorLineTooLong, "", ""}}},
      {"one byte a second", "/hostile/drip?every=1", 1500, kHttpTimeout, 0, {}},
      {"comments as keep-alives are no pending event",
       "/hostile/keepalive?ms=300&n=7",
       1000,
       200,
       0,
       {{0, "", good}, {0, "", "[DONE]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_ = std::make_shared<Recorder>(looper_);
    auto request = CreateSSERequest(hostile.Url(c.path), SSEMethod::kGet);
    ASSERT_TRUE(request);
    request->SetHttpsOnly(false);
    if (c.read_timeout_ms > 0)
      request->SetReadTimeout(c.read_timeout_ms);
    client_ = CreateSSEClient(recorder_, SSEParser::Standard(), looper_);
    ASSERT_TRUE(client_);
    recorder_->expected_client_ = client_.get();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_->Start(std::move(request)));
    ASSERT_TRUE(recorder_->WaitComplete());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(recorder_->events(), c.events);
    EXPECT_EQ(recorder_->status_, c.status);
    EXPECT_EQ(recorder_->detail_error_, c.detail);
    EXPECT_EQ(recorder_->complete_calls_, 1);
    EXPECT_TRUE(recorder_->order_ok_);
    if (c.read_timeout_ms > 0) {
      EXPECT_LT(took, std::chrono::milliseconds(c.read_timeout_ms * 3));
    }
    client_.reset();
  }
}

TEST_F(SSEClientTest, ConnectionCutMidEventFailsWithoutThePartialEvent) {
  ASSERT_TRUE(Start("/sse/close_mid?abrupt=1"));
  ASSERT_TRUE(recorder_->WaitComplete());
  EXPECT_EQ(recorder_->events(), (std::vector<Ev>{{0, "", "whole"}}));
  EXPECT_LT(recorder_->status_, 0);
  EXPECT_EQ(recorder_->complete_calls_, 1);
}

TEST_F(SSEClientTest, PostSendsBodyHeadersAndAcceptsEventStream) {
  auto body = std::make_shared<std::vector<uint8_t>>();
  const std::string text = "{\"q\":\"hi\"}";
  body->assign(text.begin(), text.end());
  ASSERT_TRUE(Start("/sse/echo", SSEMethod::kPost, [&](SSERequest& r) {
    r.AddHeader("X-Test", "yes");
    r.AddHeader("Content-Type", "application/json");
    r.SetBody(body);
  }));
  ASSERT_TRUE(recorder_->WaitComplete());
  auto events = recorder_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "echo");
  EXPECT_EQ(events[0].data,
            "{\"method\": \"POST\", \"accept\": \"text/event-stream\", "
            "\"x-test\": \"yes\", \"body\": \"{\\\"q\\\":\\\"hi\\\"}\"}");
  EXPECT_EQ(recorder_->Header("Content-Type"), "text/event-stream");
}

// A line beyond the parser's limit ends the stream: one error event, then a
// failed completion that names the parser's error.
TEST_F(SSEClientTest, ParserLimitStopsTheStream) {
  ASSERT_TRUE(Start("/sse/huge?bytes=1100000"));
  ASSERT_TRUE(recorder_->WaitComplete());
  EXPECT_EQ(recorder_->events(),
            (std::vector<Ev>{{SSEParser::kErrorLineTooLong, "", ""}}));
  EXPECT_EQ(recorder_->status_, kHttpBadResponse);
  EXPECT_EQ(recorder_->detail_error_, SSEParser::kErrorLineTooLong);
  EXPECT_EQ(recorder_->complete_calls_, 1);
}

TEST_F(SSEClientTest, SilentStreamTimesOut) {
  ASSERT_TRUE(Start("/sse/silent", SSEMethod::kGet,
                    [](SSERequest& r) { r.SetReadTimeout(300); }));
  ASSERT_TRUE(recorder_->WaitComplete());
  EXPECT_EQ(recorder_->status_, kHttpTimeout);
  EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(SSEClientTest, UnreachableServerCompletesWithoutHeaders) {
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  {
    test::SSETestPeer other;
    port = other.port();
  }
  ASSERT_NE(port, 0);
  auto request = CreateSSERequest(
      "http://127.0.0.1:" + std::to_string(port) + "/sse/events",
      SSEMethod::kGet);
  ASSERT_TRUE(request);
  request->SetHttpsOnly(false);
  client_ = CreateSSEClient(recorder_, SSEParser::Standard(), looper_);
  ASSERT_TRUE(client_->Start(std::move(request)));
  ASSERT_TRUE(recorder_->WaitComplete());
  EXPECT_EQ(recorder_->header_calls_, 0);
  EXPECT_EQ(recorder_->status_, kHttpNetworkError);
  EXPECT_NE(recorder_->connect_error_, 0);
}

// Cancel from another thread: nothing after Cancel returns but the one
// completion, which says the stream was cancelled.
TEST_F(SSEClientTest, CancelStopsEventsAndCompletesOnce) {
  ASSERT_TRUE(Start("/sse/slow_done?n=200&delay_ms=10"));
  // Ends about 100ms after the cancel below.
  Twin twin = StartTwin("/sse/slow_done?n=12&delay_ms=10");
  ASSERT_TRUE(recorder_->WaitEvents(2));
  client_->Cancel();
  const size_t seen = recorder_->events().size();
  ASSERT_TRUE(recorder_->WaitComplete());
  client_->Cancel();  // a second Cancel changes nothing
  ASSERT_TRUE(twin.recorder->WaitEvents(13));  // its events and "[DONE]"
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(recorder_->events().size(), seen);
  EXPECT_EQ(recorder_->status_, kSSEStatusCancelled);
  EXPECT_EQ(recorder_->complete_calls_, 1);
  EXPECT_TRUE(recorder_->order_ok_);
}

// Cancel inside the delegate's call: no event after that call, neither of
// the same read (one at a time) nor of later reads (a read at once).
TEST_F(SSEClientTest, CancelFromInsideOnEvent) {
  const struct {
    bool batches;
    const char* path;
  } cases[] = {{false, "/sse/events?n=5"},
               {true, "/sse/events?n=5&delay_ms=20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    recorder_ = std::make_shared<Recorder>(looper_);
    recorder_->batches = c.batches;
    recorder_->on_event = [](SSEClient* client) { client->Cancel(); };
    ASSERT_TRUE(Start(c.path));
    ASSERT_TRUE(recorder_->WaitComplete());
    ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
    // A read at once holds whatever came together, the first event alone
    // unless the looper fell 20 ms behind.
    if (c.batches) {
      EXPECT_GE(recorder_->events().size(), 1u);
      EXPECT_EQ(recorder_->batch_calls_, 1);
    } else {
      EXPECT_EQ(recorder_->events().size(), 1u);
    }
    EXPECT_EQ(recorder_->status_, kSSEStatusCancelled);
    EXPECT_EQ(recorder_->complete_calls_, 1);
    client_.reset();
  }
}

// The common owner pattern: the delegate drops its client when told that
// the stream completed.
TEST_F(SSEClientTest, ClientMayBeDestroyedInsideOnComplete) {
  std::atomic<bool> destroyed{false};
  recorder_->on_complete = [&](SSEClient*) {
    client_.reset();
    destroyed = true;
  };
  ASSERT_TRUE(Start("/sse/events?n=3"));
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(recorder_->events().size(), 4u);
}

// Hands every call on to a recorder that outlives it, so that the test can
// let the client's delegate go and still see what reached the recorder.
class Forwarder : public SSEClientDelegate {
 public:
  explicit Forwarder(Recorder* target) : target_(target) {}
  void OnResponseHeaders(SSEClient* client,
                         const std::vector<SSEHeader>& headers,
                         std::unique_ptr<SSEResponse> response) override {
    target_->OnResponseHeaders(client, headers, std::move(response));
  }
  void OnEvent(SSEClient* client,
               int64_t error_code,
               const std::string& event,
               std::vector<uint8_t> data) override {
    target_->OnEvent(client, error_code, event, std::move(data));
  }
  void OnComplete(SSEClient* client,
                  std::unique_ptr<SSEResponse> response) override {
    target_->OnComplete(client, std::move(response));
  }

 private:
  Recorder* target_;
};

// Destroying the client, or letting its delegate go, stops the stream with
// no further call and no completion.
TEST_F(SSEClientTest, DestroyedClientOrDelegateHearsNothingMore) {
  for (bool drop_delegate : {false, true}) {
    SCOPED_TRACE(drop_delegate ? "delegate dropped" : "client destroyed");
    recorder_ = std::make_shared<Recorder>(looper_);
    auto forwarder = std::make_shared<Forwarder>(recorder_.get());
    auto request = CreateSSERequest(
        peer_.Url("/sse/slow_done?n=200&delay_ms=10"), SSEMethod::kGet);
    ASSERT_TRUE(request);
    request->SetHttpsOnly(false);
    client_ = CreateSSEClient(forwarder, SSEParser::Standard(), looper_);
    ASSERT_TRUE(client_->Start(std::move(request)));
    // Ends about 150ms after the first event.
    Twin twin = StartTwin("/sse/slow_done?n=17&delay_ms=10");
    ASSERT_TRUE(recorder_->WaitEvents(1));
    if (drop_delegate)
      forwarder.reset();
    else
      client_.reset();
    // A call already on its way may still land; after that, silence.
    ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
    const size_t seen = recorder_->events().size();
    ASSERT_TRUE(twin.recorder->WaitEvents(18));  // its events and "[DONE]"
    ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
    EXPECT_EQ(recorder_->events().size(), seen);
    EXPECT_EQ(recorder_->complete_calls_, 0);
    client_.reset();
  }
}

// The body of a small plain GET to the peer, or "" on failure.
std::string Fetch(const std::string& url) {
  test::RecordingDelegate delegate;
  auto looper = LooperThread::Create("fetch");
  auto http = CreateHttpClient(looper, &delegate, nullptr);
  auto request = CreateHttpRequest(url, HttpMethod::kGet, true);
  if (!http || !request)
    return "";
  request->SetHttpsOnly(false);
  if (!http->Execute(std::move(request)) || !delegate.WaitForCompletions())
    return "";
  http.reset();
  looper->Quit();
  return delegate.TakeResult().body;
}

int64_t FloodNumber(const std::string& stats, const std::string& name) {
  const size_t at = stats.find("\"" + name + "\": ");
  return at == std::string::npos
             ? -1
             : std::atoll(stats.c_str() + at + name.size() + 4);
}

// A paused stream stops reading its socket, so the server's writes stall;
// on resume every event arrives once and in order. Pausing twice, or
// resuming a running stream, changes nothing.
TEST_F(SSEClientTest, PausedReadingStallsTheServerAndLosesNothing) {
  std::atomic<bool> paused{false};
  recorder_->on_event = [&](SSEClient* client) {
    if (!paused.exchange(true)) {
      client->PauseReading();
      client->PauseReading();
    }
  };
  ASSERT_TRUE(Start("/sse/flood?key=p&size=4096"));
  ASSERT_TRUE(WaitUntil([&] {
    return Fetch(peer_.Url("/flood_stats?key=p")).find("\"stalled\": true") !=
           std::string::npos;
  }));
  // The server may stall before the pause holds: the pause is applied on
  // the stream's looper, behind pieces read before it, and a read its
  // socket had under way by then still brings one more, which the looper's
  // idle task queue does not show. A twin on the same looper, started once
  // the pause has run, ends only after the socket events the looper saw
  // since, that read's among them.
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  Twin twin = StartTwin("/sse/events?n=1");
  ASSERT_TRUE(twin.recorder->WaitComplete());
  const std::string stalled = Fetch(peer_.Url("/flood_stats?key=p"));
  // Stalled for good: what the server wrote and what arrived stay put while
  // the stream's looper runs everything it holds.
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  const size_t seen = recorder_->events().size();
  EXPECT_EQ(Fetch(peer_.Url("/flood_stats?key=p")), stalled);
  EXPECT_LT(FloodNumber(stalled, "written"), 64 << 20);
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(recorder_->events().size(), seen);

  client_->ResumeReading();
  client_->ResumeReading();
  ASSERT_TRUE(WaitUntil([&] {
    return FloodNumber(Fetch(peer_.Url("/flood_stats?key=p")), "events") >
           FloodNumber(stalled, "events") + 100;
  }));
  Fetch(peer_.Url("/release?key=p"));
  ASSERT_TRUE(recorder_->WaitComplete());
  EXPECT_EQ(recorder_->status_, 200);
  const std::vector<Ev> events = recorder_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().data, "[DONE]");
  const int64_t written =
      FloodNumber(Fetch(peer_.Url("/flood_stats?key=p")), "events");
  EXPECT_EQ(static_cast<int64_t>(events.size()) - 1, written);
  EXPECT_TRUE(recorder_->order_ok_);
}

// The read time-out does not run while nobody reads.
TEST_F(SSEClientTest, PausedStreamDoesNotTimeOut) {
  const auto short_read_timeout = [](SSERequest& r) { r.SetReadTimeout(150); };
  ASSERT_TRUE(Start("/sse/hold?key=t", SSEMethod::kGet, short_read_timeout));
  ASSERT_TRUE(recorder_->WaitEvents(1));
  client_->PauseReading();
  // A twin that reads, with the same time-out, started after the pause on
  // the same looper: its time-out falls due after the paused stream's would
  // have, so once it has ended the stream that way, the paused one had its
  // time.
  Twin twin = StartTwin("/sse/hold?key=t2", short_read_timeout);
  ASSERT_TRUE(twin.recorder->WaitComplete());
  EXPECT_EQ(twin.recorder->status_, kHttpTimeout);
  EXPECT_EQ(twin.recorder->events().size(), 1u);
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(recorder_->complete_calls_, 0);
  Fetch(peer_.Url("/release?key=t2"));
  Fetch(peer_.Url("/release?key=t"));
  client_->ResumeReading();
  ASSERT_TRUE(recorder_->WaitComplete());
  EXPECT_EQ(recorder_->status_, 200);
  ASSERT_EQ(recorder_->events().size(), 2u);
  EXPECT_EQ(recorder_->events()[1].data, "released");
}

TEST_F(SSEClientTest, RefusedRequestsAndClients) {
  EXPECT_FALSE(CreateSSERequest("not a url", SSEMethod::kGet));
  EXPECT_FALSE(CreateSSERequest(peer_.Url("/"), static_cast<SSEMethod>(2)));
  EXPECT_FALSE(CreateSSEClient(recorder_, nullptr, looper_));
  EXPECT_FALSE(CreateSSEClient(std::weak_ptr<SSEClientDelegate>(),
                               SSEParser::Standard(), looper_));

  // HTTPS-only (the default) refuses a plain URL at Start, without a call.
  auto request = CreateSSERequest(peer_.Url("/sse/events"), SSEMethod::kGet);
  ASSERT_TRUE(request);
  client_ = CreateSSEClient(recorder_, SSEParser::Standard(), looper_);
  EXPECT_FALSE(client_->Start(std::move(request)));

  // One start per client.
  ASSERT_TRUE(Start("/sse/events?n=1"));
  auto again = CreateSSERequest(peer_.Url("/sse/events"), SSEMethod::kGet);
  again->SetHttpsOnly(false);
  EXPECT_FALSE(client_->Start(std::move(again)));
  ASSERT_TRUE(recorder_->WaitComplete());
  EXPECT_EQ(recorder_->complete_calls_, 1);
}

}  // namespace
// The event time-out's view of a stream, fed whole and cut at every byte:
// whether a blank line closed an event in it, and whether one is open at its
// end. Long lines matter: their middles are skipped, not read.
TEST(SSEEventProgressTest, ClosesAndOpensEventsWhereverTheStreamIsCut) {
  const std::string long_line(300, 'x');
  const struct {
    const char* name;
    std::string stream;
    bool closed;
    bool pending;
  } cases[] = {
      {"open event", "data: abc\n", false, true},
      {"closed by LF LF", "data: abc\n\n", true, false},
      {"closed by CR LF CR LF", "data: abc\r\n\r\n", true, false},
      {"closed by CR CR", "data: abc\r\r", true, false},
      {"CR LF is one line end", "data: abc\r\n", false, true},
      {"a CR inside a line starts another", "data: a\rb\n", false, true},
      {"comments open nothing", ": keep-alive\n\n", false, false},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       true, false},
      {"long lines",
       "data: " + long_line + "\ndata: " + long_line + "\n\n" +
           "event: e\ndata: " + long_line,
       true, true},
      {"a colon later in the line", "data: a:b\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.stream.data());
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      internal::SSEEventProgress progress;
      bool closed = progress.Feed(bytes, cut);
      closed |= progress.Feed(bytes + cut, c.stream.size() - cut);
      EXPECT_EQ(closed, c.closed) << "cut at " << cut;
      EXPECT_EQ(progress.pending(), c.pending) << "cut at " << cut;
    }
  }
}

}  // namespace sse_client_test
}  // namespace base::net
