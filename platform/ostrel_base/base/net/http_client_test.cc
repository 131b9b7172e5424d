// The HTTP client against the test peer: answers compared with curl, the
// failures, time-outs and bounds of an exchange, and streaming and
// cancellation.
#include "base/net/http_client_fixture_for_test.h"

#include "base/threading/thread_state_for_test.h"

namespace base::net {
namespace http_client_test {
namespace {

// ---- Answers, compared with curl on the same peer ---------------------------

struct ReferenceCase {
  const char* name;
  HttpMethod method;
  const char* path;
  const char* body;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.name;
}

class HttpClientReferenceTest
    : public HttpClientTest,
      public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(HttpClientReferenceTest, AnswersLikeCurl) {
  const ReferenceCase& c = GetParam();
  util::file::TempDirForTest dir;
  std::string command = "curl -s -L --max-redirs 10 -o " + dir.Path("body") +
                        " -w '%{http_code}' -X " + GetMethodData(c.method);
  if (*c.body) {
    std::ofstream(dir.Path("request")) << c.body;
    command += " --data-binary @" + dir.Path("request");
  }
  bool curl_ok = false;
  const std::string curl_status =
      Capture(command + " '" + peer_->Url(c.path) + "'", &curl_ok);
  ASSERT_TRUE(curl_ok) << command;

  auto request = Request(c.path, c.method);
  if (*c.body)
    request->SetBody(std::string(c.body));
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(std::to_string(outcome.status), curl_status);
  EXPECT_EQ(outcome.body, ReadFile(dir.Path("body")));
  EXPECT_EQ(outcome.header_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Routes,
    HttpClientReferenceTest,
    ::testing::Values(
        ReferenceCase{"Get", HttpMethod::kGet, "/hello", ""},
        ReferenceCase{"PostEcho", HttpMethod::kPost, "/echo",
                      "{\"text\":\"payload\"}"},
        ReferenceCase{"PutEcho", HttpMethod::kPut, "/echo", "bytes"},
        ReferenceCase{"Chunked", HttpMethod::kGet, "/chunked", ""},
        ReferenceCase{"NotFound", HttpMethod::kGet, "/status/404", ""},
        ReferenceCase{"ServerError", HttpMethod::kGet, "/status/503", ""},
        ReferenceCase{"Interim", HttpMethod::kGet, "/interim", ""},
        ReferenceCase{"BodyUntilClose", HttpMethod::kGet, "/eof-body", ""},
        ReferenceCase{"Redirect", HttpMethod::kGet, "/redirect?to=/chunked",
                      ""},
        ReferenceCase{"Big", HttpMethod::kGet, "/big?size=300000", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures
// -----------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* path;
  uint64_t max_body;      // 0: the default
  uint64_t read_timeout;  // 0: the default
  int32_t status;
  int32_t detail;        // checked when not 0
  size_t max_delivered;  // body bytes the delegate may see before the end
  bool curl_fails;       // curl, too, rejects the answer
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class HttpClientFailureTest
    : public HttpClientTest,
      public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpClientFailureTest, FailsCleanly) {
  const FailureCase& c = GetParam();
  auto request = Request(c.path);
  if (c.max_body)
    request->SetMaxBodySize(c.max_body);
  if (c.read_timeout)
    request->SetReadTimeout(c.read_timeout);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, c.status);
  if (c.detail) {
    EXPECT_EQ(outcome.detail, c.detail);
  }
  // Body bytes are delivered as they come, so a failure may follow some; never
  // more than the route sent before it went wrong.
  EXPECT_LE(outcome.body.size(), c.max_delivered) << outcome.body;
  if (c.curl_fails) {
    bool curl_ok = true;
    Capture("curl -s -o /dev/null --max-time 10 '" + peer_->Url(c.path) + "'",
            &curl_ok);
    EXPECT_FALSE(curl_ok);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes,
    HttpClientFailureTest,
    ::testing::Values(
        FailureCase{"MalformedChunk", "/bad-chunk", 0, 0, kHttpBadResponse,
                    kDetailMalformedResponse, 5, true},
        FailureCase{"ClosedMidBody", "/close-early", 0, 0,
                    kHttpConnectionBroken, 0, 10, true},
        FailureCase{"Reset", "/reset", 0, 0, kHttpConnectionBroken, 0, 0, true},
        FailureCase{"ResetEndsBodyWithoutLength", "/eof-body-reset", 0, 0,
                    kHttpConnectionBroken, 0, 7, true},
        FailureCase{"HugeHeader", "/huge-header", 0, 0, kHttpBadResponse,
                    kDetailHeaderTooLarge, 0, true},
        FailureCase{"BodyOverLimit", "/big?size=5000", 1000, 0,
                    kHttpBadResponse, kDetailBodyTooLarge, 1000, false},
        FailureCase{"ChunkedBodyOverLimit", "/slow?pieces=50&delay=0", 100, 0,
                    kHttpBadResponse, kDetailBodyTooLarge, 100, false},
        FailureCase{"Silent", "/stall", 0, 300, kHttpTimeout, 0, 0, false},
        FailureCase{"RedirectLoop", "/redirect-loop", 0, 0, kHttpBadResponse,
                    kDetailTooManyRedirects, 0, false},
        FailureCase{"RedirectElsewhere", "/redirect?to=ftp://example.test/", 0,
                    0, kHttpBadResponse, kDetailBadRedirect, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, RefusedConnectionIsANetworkErrorWithHints) {
  auto request = CreateHttpRequest(
      "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/",
      HttpMethod::kGet, true);
  request->SetHttpsOnly(false);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, kHttpNetworkError);
  EXPECT_EQ(outcome.connect_error, kConnectionFailed);
  ASSERT_FALSE(outcome.hints.empty());
  EXPECT_EQ(outcome.hints.front(),
            "127.0.0.1 " + std::to_string(kConnectionFailed));
  EXPECT_EQ(outcome.header_calls, 0);
}

TEST_F(HttpClientTest, GivingUpWithdrawsTheLookup) {
  InetAddressCache::GetInstance()->Clear();
  test::HoldStalledLookups();
  for (size_t i = 0; i < SystemDnsResolver::kMaxThreads; ++i) {
    SCOPED_TRACE(i);
    auto request = CreateHttpRequest(
        "http://slow" + std::to_string(i) +
            ".stall.test:" + std::to_string(peer_->port()) + "/",
        HttpMethod::kGet, true);
    request->SetHttpsOnly(false);
    if (i % 2)
      request->SetTimeout(200);
    else
      request->SetConnectTimeout(200);
    Outcome outcome = Fetch(std::move(request));
    EXPECT_EQ(outcome.status, kHttpTimeout);
    EXPECT_EQ(outcome.connect_error, kConnectionTimeout);
  }
  ASSERT_TRUE(test::WaitForStalledLookups(SystemDnsResolver::kMaxThreads));
  auto fresh = CreateHttpRequest(peer_->Url("/hello", "localhost"),
                                 HttpMethod::kGet, true);
  fresh->SetHttpsOnly(false);
  Outcome outcome = Fetch(std::move(fresh));
  EXPECT_EQ(outcome.status, 200);
  // Served while the abandoned lookups still hang in the system.
  EXPECT_EQ(test::StalledLookupsWaiting(),
            static_cast<int>(SystemDnsResolver::kMaxThreads));
  test::ReleaseStalledLookups();
}

// Every connection attempt tells the resolver that gave the address how it
// went: a DnsResolver given to the client, a HostResolver given to it, and
// the global one when it was given none.
TEST_F(HttpClientTest, AttemptsAreMarkedOnTheResolver) {
  enum class Form { kDnsResolver, kHostResolver, kGlobal };
  for (Form form : {Form::kDnsResolver, Form::kHostResolver, Form::kGlobal}) {
    SCOPED_TRACE(form == Form::kDnsResolver    ? "client's DnsResolver"
                 : form == Form::kHostResolver ? "client's HostResolver"
                                               : "global resolver");
    auto scripted = std::make_shared<test::ScriptedResolver>();
    // Nothing listens on 127.0.0.2 at the peer's port: refused at once.
    scripted->Script("mark.test", test::Addresses({"127.0.0.2", "127.0.0.1"}));
    auto request = CreateHttpRequest(peer_->Url("/hello", "mark.test"),
                                     HttpMethod::kGet, false);
    request->SetHttpsOnly(false);
    Outcome outcome;
    if (form == Form::kDnsResolver) {
      RecordingDelegate delegate;
      auto client = CreateHttpClient(looper_, &delegate, scripted);
      ASSERT_TRUE(client->Execute(std::move(request)));
      ASSERT_TRUE(delegate.WaitForCompletions());
      outcome = delegate.TakeResult();
    } else if (form == Form::kHostResolver) {
      outcome =
          Fetch(std::move(request), nullptr, CreateHostResolver(scripted));
    } else {
      DnsResolver::SetGlobal(scripted);
      outcome = Fetch(std::move(request));
      DnsResolver::SetGlobal(nullptr);
    }
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(scripted->hosts(), std::vector<std::string>{"mark.test"});
    EXPECT_EQ(scripted->marks(),
              (std::vector<std::string>{"mark.test 127.0.0.2 failed",
                                        "mark.test 127.0.0.1 ok"}));
  }
}

// While the client's looper is busy mid-transfer, the connection stops
// reading once about a megabyte waits for the delegate, instead of buffering
// the whole body; every byte still arrives once the looper is free again.
// Both kinds of client looper: one with a thread of its own serves the
// connection itself, one without is fed by the pool's looper.
TEST_F(HttpClientTest, BusyClientLooperBoundsTheBytesInFlight) {
  // More than a client without the bound would take in while its looper
  // is busy; kTooMuch lies between that and the megabyte or so it holds.
  constexpr size_t kBody = 64u << 20;
  constexpr size_t kTooMuch = 24u << 20;
  for (const bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "looper with a thread of its own"
                            : "looper without a thread of its own");
    std::thread borrowed;
    std::shared_ptr<Looper> looper = looper_;
    if (!own_thread) {
      std::promise<std::shared_ptr<Looper>> made;
      borrowed = std::thread([&] {
        auto current = LooperThread::CreateOnCurrentThread("http-busy");
        made.set_value(current);
        current->Run();
      });
      looper = made.get_future().get();
    }
    // Two busy seconds: an unbounded client takes in more than kTooMuch
    // in them at twelve megabytes a second.
    test::BusyConsumer consumer(std::chrono::seconds(2));
    auto client = CreateHttpClient(looper, &consumer, nullptr);
    auto request = Request("/stream?size=" + std::to_string(kBody));
    request->SetMaxBodySize(0);
    ASSERT_TRUE(client->Execute(std::move(request)));
    // Slow under the race detector: a minute for the whole body.
    EXPECT_TRUE(
        threading::test::WaitUntil([&] { return consumer.done(); }, 60000))
        << consumer.bytes() << " bytes so far";
    EXPECT_TRUE(consumer.blocked());
    EXPECT_LT(consumer.growth(), kTooMuch);
    EXPECT_EQ(consumer.status(), 200);
    EXPECT_EQ(consumer.bytes(), kBody);
    client.reset();
    if (borrowed.joinable()) {
      looper->Quit();
      borrowed.join();
    }
  }
}

TEST_F(HttpClientTest, TotalTimeoutEndsAnExchangeThatKeepsTrickling) {
  auto request = Request("/slow?pieces=100&delay=50");
  request->SetTimeout(300);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, kHttpTimeout);
}

TEST_F(HttpClientTest, LargeBodyGoesOutWhole) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 7919) >> 5);
  auto request = Request("/echo", HttpMethod::kPost);
  request->SetBody(body);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(outcome.body == body);
}

TEST_F(HttpClientTest, RefusesInvalidRequests) {
  RecordingDelegate delegate;
  auto client = CreateHttpClient(looper_, &delegate, nullptr);
  // Plain HTTP while HTTPS-only (the default).
  EXPECT_FALSE(client->Execute(
      CreateHttpRequest(peer_->Url("/hello"), HttpMethod::kGet, true)));
  // A header value that would end the header line.
  auto injected = Request("/hello");
  injected->AddHeader("X-Test", "a\r\nX-Injected: 1");
  EXPECT_FALSE(client->Execute(std::move(injected)));
  EXPECT_FALSE(client->Execute(nullptr));
  EXPECT_EQ(CreateHttpRequest("ftp://127.0.0.1/", HttpMethod::kGet, true),
            nullptr);
  EXPECT_EQ(CreateHttpRequest("http://user@127.0.0.1/", HttpMethod::kGet, true),
            nullptr);
  EXPECT_EQ(CreateHttpRequest("http://127.0.0.1/a b", HttpMethod::kGet, true),
            nullptr);
  EXPECT_EQ(
      CreateHttpRequest("http://127.0.0.1/", static_cast<HttpMethod>(42), true),
      nullptr);
  EXPECT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(delegate.completions(), 0);
}

TEST_F(HttpClientTest, SendsHeadersInOrderWithHost) {
  auto request = Request("/headers");
  request->AddHeader("X-First", "1");
  request->AddHeader("X-Second", "2");
  request->AddHeader("Content-Length", "999");  // the client's own: ignored
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, 200);
  const std::string host =
      "Host: 127.0.0.1:" + std::to_string(peer_->port()) + "\n";
  EXPECT_EQ(outcome.body, "X-First: 1\nX-Second: 2\n" + host);
}

// ---- Streaming and cancellation
// -------------------------------------------------

TEST_F(HttpClientTest, DeliversBodyAsItArrives) {
  RecordingDelegate delegate;
  Outcome outcome = Fetch(Request("/slow?pieces=5&delay=100"), &delegate);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "piece0;piece1;piece2;piece3;piece4;");
  // Pieces 100 ms apart are not held back until the end.
  EXPECT_GE(outcome.data_calls, 2);
}

TEST_F(HttpClientTest, BodyWaitsInTheResponseUntilTaken) {
  RecordingDelegate delegate;
  delegate.set_take_body(false);
  Outcome outcome = Fetch(Request("/slow?pieces=3&delay=30"), &delegate);
  EXPECT_EQ(outcome.body, "piece0;piece1;piece2;");
}

class CancellingDelegate : public RecordingDelegate {
 public:
  void OnResponse(HttpClient* client, HttpResponse* response) override {
    RecordingDelegate::OnResponse(client, response);
    if (++calls_ == 2) {
      if (destroy_)
        owned_.reset();  // the client goes away inside its own call
      else
        client->Cancel();
    }
  }
  std::atomic<int> calls_{0};
  bool destroy_ = false;
  std::unique_ptr<HttpClient> owned_;
};

TEST_F(HttpClientTest, NothingIsDeliveredAfterCancel) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed in a callback"
                         : "cancelled in a callback");
    CancellingDelegate delegate;
    delegate.destroy_ = destroy;
    delegate.owned_ = CreateHttpClient(looper_, &delegate, nullptr);
    ASSERT_TRUE(delegate.owned_->Execute(Request("/slow?pieces=10&delay=30")));
    // The same answer with one piece more, sent alongside: once it is whole,
    // the remaining pieces of the first have had their time to arrive.
    RecordingDelegate twin_delegate;
    auto twin = CreateHttpClient(looper_, &twin_delegate, nullptr);
    ASSERT_TRUE(twin->Execute(Request("/slow?pieces=11&delay=30")));
    ASSERT_TRUE(
        threading::test::WaitUntil([&] { return delegate.calls_ >= 2; }));
    ASSERT_TRUE(twin_delegate.WaitForCompletions());
    ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
    EXPECT_EQ(delegate.calls_, 2);
    EXPECT_EQ(delegate.completions(), 0);
    delegate.owned_.reset();
  }
}

TEST_F(HttpClientTest, CancelFromAnotherThreadWaitsForARunningCall) {
  // The delegate blocks inside OnResponse until the rest of the answer has
  // arrived and this thread sleeps in Cancel; Cancel must not return before
  // that call is over, and nothing may be delivered after the call.
  struct Blocking : RecordingDelegate {
    void OnResponse(HttpClient* client, HttpResponse* response) override {
      entered = true;
      const bool held = threading::test::WaitUntil([&] {
        const pid_t tid = canceller;
        return twin->completions() > 0 && tid != 0 &&
               threading::test::ThreadState(tid) == 'S';
      });
      EXPECT_TRUE(held) << "the rest of the answer or the Cancel is missing";
      RecordingDelegate::OnResponse(client, response);
      left = true;
    }
    RecordingDelegate* twin = nullptr;
    std::atomic<pid_t> canceller{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
  } delegate;
  // The same answer with one piece more, on a looper of its own: once it is
  // whole, the remaining pieces of the first have had their time to arrive.
  RecordingDelegate twin_delegate;
  delegate.twin = &twin_delegate;
  auto twin_looper = LooperThread::Create("http-test-twin");
  auto twin = CreateHttpClient(twin_looper, &twin_delegate, nullptr);
  auto client = CreateHttpClient(looper_, &delegate, nullptr);
  ASSERT_TRUE(client->Execute(Request("/slow?pieces=4&delay=20")));
  ASSERT_TRUE(twin->Execute(Request("/slow?pieces=5&delay=20")));
  ASSERT_TRUE(
      threading::test::WaitUntil([&] { return delegate.entered.load(); }));
  delegate.canceller = static_cast<pid_t>(::gettid());
  client->Cancel();
  EXPECT_TRUE(delegate.left);
  client.reset();
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(delegate.completions(), 0);
  EXPECT_TRUE(twin_delegate.WaitForCompletions());
}

}  // namespace
}  // namespace http_client_test
}  // namespace base::net
