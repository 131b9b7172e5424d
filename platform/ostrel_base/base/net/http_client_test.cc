#include "base/net/http_client.h"

#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/busy_consumer_for_test.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/dns/dns_test_util.h"
#include "base/net/dns/inet_address_cache.h"
#include "base/net/dns/stalling_getaddrinfo_for_test.h"
#include "base/net/dns/system_dns_resolver.h"
#include "base/net/http_connection_pool.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/net_connection.h"
#include "base/net/query_escape_for_test.h"
#include "base/net/recording_server_for_test.h"
#include "base/net/resolver.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "util/file/temp_dir_for_test.h"
#include "util/url/url_util.h"

namespace base::net {
namespace http_client_test {
namespace {

using test::Escaped;
using test::RecordingDelegate;
using test::RecordingServer;
using test::TestPeer;
using threading::Looper;
using threading::LooperThread;
using Outcome = RecordingDelegate::Result;

// Runs `command` and returns what it printed; `ok` tells whether it exited
// with 0.
std::string Capture(const std::string& command, bool* ok) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *ok = false;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    out.append(buffer, n);
  *ok = pclose(pipe) == 0;
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = TestPeer::SharedOrOwn("http").release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(peer_->port(), 0) << "test peer did not start";
  }

  static std::unique_ptr<HttpRequest> Request(
      const std::string& path,
      HttpMethod method = HttpMethod::kGet,
      bool keep_alive = true) {
    auto request = CreateHttpRequest(peer_->Url(path), method, keep_alive);
    if (request)
      request->SetHttpsOnly(false);
    return request;
  }

  // Runs one request on a client of its own and waits for its end.
  Outcome Fetch(std::unique_ptr<HttpRequest> request,
                RecordingDelegate* delegate = nullptr,
                std::shared_ptr<HostResolver> resolver = nullptr) {
    RecordingDelegate own;
    if (!delegate)
      delegate = &own;
    auto client = CreateHttpClientWithHostResolver(looper_, delegate,
                                                   std::move(resolver));
    EXPECT_TRUE(client->Execute(std::move(request)));
    EXPECT_TRUE(delegate->WaitForCompletions());
    return delegate->TakeResult();
  }

  Outcome Get(const std::string& path) { return Fetch(Request(path)); }

  int ConnectionsSoFar() { return std::stoi(Get("/connections").body); }

  std::shared_ptr<Looper> looper_ = LooperThread::Create("http-test");
  static TestPeer* peer_;
};

TestPeer* HttpClientTest::peer_ = nullptr;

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

// A TCP listener on 127.0.0.1 that accepts connections, counts them and
// never says a word (a TLS handshake to it never ends).
class SilentListener {
 public:
  ~SilentListener() {
    listener_.Stop();
    for (int fd : accepted_)
      close(fd);
  }
  int port() const { return listener_.port(); }
  size_t accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<int> accepted_;
  test::LoopbackListener listener_{[this](int client) {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.push_back(client);
  }};
};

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
  // The delegate blocks inside OnResponse; Cancel on this thread must not
  // return before that call is over, and nothing may be delivered after the
  // call even though the rest of the answer arrived meanwhile.
  struct Blocking : RecordingDelegate {
    void OnResponse(HttpClient* client, HttpResponse* response) override {
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      RecordingDelegate::OnResponse(client, response);
      left = true;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
  } delegate;
  auto client = CreateHttpClient(looper_, &delegate, nullptr);
  ASSERT_TRUE(client->Execute(Request("/slow?pieces=4&delay=20")));
  ASSERT_TRUE(
      threading::test::WaitUntil([&] { return delegate.entered.load(); }));
  client->Cancel();
  EXPECT_TRUE(delegate.left);
  client.reset();
  EXPECT_EQ(delegate.completions(), 0);
}

// ---- Redirects
// ------------------------------------------------------------------

TEST_F(HttpClientTest, RedirectsGoThroughTheDelegate) {
  RecordingDelegate refusing;
  refusing.set_follow_redirects(false);
  Outcome kept = Fetch(Request("/redirect?to=/hello"), &refusing);
  EXPECT_EQ(kept.redirect_calls, 1);
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.body, "moved");

  RecordingDelegate following;
  Outcome followed = Fetch(Request("/redirect?to=/hello"), &following);
  EXPECT_EQ(followed.redirect_calls, 1);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello");
  EXPECT_EQ(followed.redirect_count, 1);
  EXPECT_EQ(followed.url, peer_->Url("/hello"));
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodAsHttpSays) {
  struct Case {
    int status;
    const char* method_after;
    const char* body_after;
  } cases[] = {{303, "GET", ""},
               {302, "GET", ""},
               {307, "POST", "data"},
               {308, "POST", "data"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto request =
        Request("/redirect?to=/echo&status=" + std::to_string(c.status),
                HttpMethod::kPost);
    request->SetBody(std::string("data"));
    RecordingDelegate delegate;
    Outcome outcome = Fetch(std::move(request), &delegate);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, c.body_after);
    std::string method;
    for (const auto& [name, value] : outcome.headers) {
      if (name == "X-Method")
        method = value;
    }
    EXPECT_EQ(method, c.method_after);
  }
}

// What a redirect to another origin may take there, by the request's
// policy: nothing at all unless the request is a plain download, and then
// none of the caller's fields and no body.
TEST_F(HttpClientTest, RedirectToAnotherOriginFollowsThePolicy) {
  RecordingServer other;
  ASSERT_GT(other.port(), 0);
  constexpr int32_t kRefused = -1;  // kHttpBadResponse, cross-origin detail
  struct Case {
    const char* name;
    std::optional<RedirectPolicy> policy;  // none: the default
    HttpMethod method;
    int redirect_status;
    int32_t status;      // what the caller sees
    bool reaches_other;  // the other origin gets one request
    bool delegate_follows = true;
  } cases[] = {
      {"kNever, GET", RedirectPolicy::kNever, HttpMethod::kGet, 307, 307,
       false},
      {"kNever, POST", RedirectPolicy::kNever, HttpMethod::kPost, 307, 307,
       false},
      {"the default, GET", std::nullopt, HttpMethod::kGet, 307, kRefused,
       false},
      {"kSameOrigin, POST 307", RedirectPolicy::kSameOrigin, HttpMethod::kPost,
       307, kRefused, false},
      {"kSameOrigin, PUT 308", RedirectPolicy::kSameOrigin, HttpMethod::kPut,
       308, kRefused, false},
      {"kSameOrigin, POST 303", RedirectPolicy::kSameOrigin, HttpMethod::kPost,
       303, kRefused, false},
      {"kAnyOriginWithoutHeaders, GET 307",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kGet, 307, 200,
       true},
      {"kAnyOriginWithoutHeaders, GET 302",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kGet, 302, 200,
       true},
      // The body goes nowhere but where it was sent.
      {"kAnyOriginWithoutHeaders, POST 303",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kPost, 303, 200,
       true},
      {"kAnyOriginWithoutHeaders, POST 307",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kPost, 307,
       kRefused, false},
      {"kAnyOriginWithoutHeaders, PUT 308",
       RedirectPolicy::kAnyOriginWithoutHeaders, HttpMethod::kPut, 308,
       kRefused, false},
      // A delegate may still keep a redirect it is asked about.
      {"kSameOrigin, kept by the delegate", RedirectPolicy::kSameOrigin,
       HttpMethod::kPost, 307, 307, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int connections_before = other.connections();
    const size_t received_before = other.received().size();
    auto request =
        Request("/redirect?status=" + std::to_string(c.redirect_status) +
                    "&to=" + Escaped(other.Url("/landing")),
                c.method);
    if (c.policy)
      request->SetRedirectPolicy(*c.policy);
    request->AddHeader("X-Token", "token-secret");
    request->AddHeader("Authorization", "Bearer auth-secret");
    request->AddHeader("X-device-id", "device-secret");
    if (c.method != HttpMethod::kGet)
      request->SetBody(std::string("body-secret"));
    RecordingDelegate delegate;
    delegate.set_follow_redirects(c.delegate_follows);
    Outcome outcome = Fetch(std::move(request), &delegate);
    if (c.status == kRefused) {
      EXPECT_EQ(outcome.status, kHttpBadResponse);
      EXPECT_EQ(outcome.detail, kDetailCrossOriginRedirect);
      EXPECT_EQ(outcome.header_calls, 0);
    } else {
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.body, c.status == 200 ? "elsewhere" : "moved");
      EXPECT_EQ(outcome.header_calls, 1);
    }
    // The delegate is asked unless the request follows none; its yes does
    // not take the request past its policy.
    const bool never = c.policy == RedirectPolicy::kNever;
    EXPECT_EQ(outcome.redirect_calls, never ? 0 : 1);
    EXPECT_EQ(other.connections() - connections_before,
              c.reaches_other ? 1 : 0);
    const std::string there = other.received().substr(received_before);
    EXPECT_EQ(there.find("secret"), std::string::npos) << there;
    if (c.reaches_other) {
      EXPECT_EQ(there.rfind("GET /landing HTTP/1.1\r\n", 0), 0u) << there;
      EXPECT_NE(there.find("\r\nHost: 127.0.0.1:" +
                           std::to_string(other.port()) + "\r\n"),
                std::string::npos)
          << there;
    }
  }
}

// An origin is scheme, host and port: a change of any one leaves it. The
// host-only change lands on the same peer under another name, whose answer
// lists the fields it got.
TEST_F(HttpClientTest, AnyPartOfTheOriginChangedLeavesIt) {
  const std::string port = std::to_string(peer_->port());
  struct Case {
    const char* name;
    std::string to;
  } cases[] = {
      {"scheme", "https://127.0.0.1:" + port + "/headers"},
      {"host", "http://other.test:" + port + "/headers"},
      {"port", "http://127.0.0.1:" +
                   std::to_string(test::ClosedLoopbackPort()) + "/headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request("/redirect?status=307&to=" + Escaped(c.to));
    request->AddHeader("X-Token", "token-secret");
    Outcome outcome = Fetch(std::move(request), nullptr,
                            std::make_shared<test::LoopbackResolver>());
    EXPECT_EQ(outcome.status, kHttpBadResponse);
    EXPECT_EQ(outcome.detail, kDetailCrossOriginRedirect);
  }
  auto request = Request("/redirect?status=307&to=" + Escaped(cases[1].to));
  request->SetRedirectPolicy(RedirectPolicy::kAnyOriginWithoutHeaders);
  request->AddHeader("X-Token", "token-secret");
  Outcome outcome = Fetch(std::move(request), nullptr,
                          std::make_shared<test::LoopbackResolver>());
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.url, cases[1].to);
  EXPECT_EQ(outcome.body.find("X-Token"), std::string::npos) << outcome.body;
  EXPECT_NE(outcome.body.find("Host: other.test:" + port), std::string::npos)
      << outcome.body;
}

// Within the origin every policy but kNever follows, fields and body kept;
// the fields removed on leaving the origin do not come back with a later
// hop back to it, which the other origin chose.
TEST_F(HttpClientTest, RedirectWithinTheOriginKeepsTheFields) {
  const std::string back = peer_->Url("/headers");
  const std::string away =
      "http://other.test:" + std::to_string(peer_->port()) +
      "/redirect?status=307&to=" + Escaped(back);
  struct Case {
    const char* name;
    RedirectPolicy policy;
    std::string path;
    int32_t status;
    bool token_arrives;
    int redirects;
  } cases[] = {
      {"kNever", RedirectPolicy::kNever, "/redirect?status=307&to=/headers",
       307, false, 0},
      {"kSameOrigin", RedirectPolicy::kSameOrigin,
       "/redirect?status=307&to=/headers", 200, true, 1},
      {"kAnyOriginWithoutHeaders", RedirectPolicy::kAnyOriginWithoutHeaders,
       "/redirect?status=307&to=/headers", 200, true, 1},
      {"kAnyOriginWithoutHeaders, away and back",
       RedirectPolicy::kAnyOriginWithoutHeaders,
       "/redirect?status=307&to=" + Escaped(away), 200, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(c.path);
    request->SetRedirectPolicy(c.policy);
    request->AddHeader("X-Token", "token-secret");
    Outcome outcome = Fetch(std::move(request), nullptr,
                            std::make_shared<test::LoopbackResolver>());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.redirect_count, c.redirects);
    EXPECT_EQ(outcome.body.find("X-Token: token-secret") != std::string::npos,
              c.token_arrives)
        << outcome.body;
    if (c.status == 200) {
      EXPECT_EQ(outcome.url, back);
    }
  }

  // A 307 keeps method and body within the origin.
  auto request = Request("/redirect?status=307&to=/echo", HttpMethod::kPost);
  request->SetBody(std::string("data"));
  Outcome echoed = Fetch(std::move(request));
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "data");
}

// ---- The pool
// ---------------------------------------------------------------------

// Cases that count the peer's connections have a peer of their own: those of
// other cases would count too.
class HttpClientCountingTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() { peer_ = new TestPeer(); }
};

TEST_F(HttpClientCountingTest, KeepAliveReusesOneConnection) {
  RecordingDelegate delegate;
  auto client = CreateHttpClient(looper_, &delegate, nullptr);
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client->Execute(Request("/connections")));
    ASSERT_TRUE(delegate.WaitForCompletions(i + 1));
    outcomes.push_back(delegate.TakeResult());
  }
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(outcomes[i].body, outcomes[0].body)
        << "a new connection for request " << i;
    EXPECT_TRUE(outcomes[i].statistics.reused);
    EXPECT_EQ(outcomes[i].statistics.connect_cost_ms, 0u);
  }
  EXPECT_EQ(outcomes[0].statistics.ip, "127.0.0.1");
  EXPECT_EQ(outcomes[0].statistics.port, peer_->port());
  EXPECT_GE(HttpConnectionPool::GetInstance()->GetIdleConnectionCount(), 1u);
}

TEST_F(HttpClientCountingTest, WithoutKeepAliveEveryRequestConnects) {
  const int before = ConnectionsSoFar();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Fetch(Request("/hello", HttpMethod::kGet, false)).status, 200);
  // The last count reuses the connection of the first.
  EXPECT_EQ(ConnectionsSoFar(), before + 3);
}

TEST_F(HttpClientCountingTest, ConnectionsOfAnOldEpochAreNotReused) {
  const int first = ConnectionsSoFar();
  EXPECT_EQ(ConnectionsSoFar(), first);  // reused
  HttpConnectionPool::GetInstance()->UpdatePoolEpoch();
  EXPECT_EQ(ConnectionsSoFar(), first + 1);
  EXPECT_EQ(ConnectionsSoFar(), first + 1);
  HttpConnectionPool::GetInstance()->ReleaseAll();
  ASSERT_TRUE(threading::test::WaitUntil([] {
    return HttpConnectionPool::GetInstance()->GetIdleConnectionCount() == 0;
  }));
  EXPECT_EQ(ConnectionsSoFar(), first + 2);
}

TEST_F(HttpClientTest, KeptAliveConnectionDroppedByTheServerIsRetriedOnce) {
  // The server answers, keeps the connection, then closes it when the next
  // request arrives on it: the client retries on a new connection.
  EXPECT_EQ(Get("/drop-next").body, "armed");
  Outcome outcome = Get("/hello");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "hello");
  EXPECT_FALSE(outcome.statistics.reused);
}

TEST_F(HttpClientCountingTest, ClosingAnswerIsNotPooled) {
  EXPECT_EQ(Get("/close").body, "bye");
  const int before = ConnectionsSoFar();
  EXPECT_EQ(ConnectionsSoFar(), before);
}

// More requests in flight to one host than the pool used to keep idle: once
// the first round has made its connections, the later rounds reuse them.
TEST_F(HttpClientCountingTest, PoolKeepsTheConnectionsItsPeakNeeds) {
  constexpr int kInFlight = 32;
  constexpr int kRounds = 8;
  // Connections kept from earlier tests may have been closed by the peer
  // meanwhile; a request that meets one retries on a new connection.
  HttpConnectionPool::GetInstance()->ReleaseAll();
  ASSERT_TRUE(threading::test::WaitUntil([] {
    return HttpConnectionPool::GetInstance()->GetIdleConnectionCount() == 0;
  }));
  const int before = ConnectionsSoFar();
  RecordingDelegate delegate;
  delegate.set_take_body(false);
  auto client = CreateHttpClient(looper_, &delegate, nullptr);
  for (int round = 1; round <= kRounds; ++round) {
    // Answers that take a while, so that all of a round are in flight at once
    // however slowly this thread issues them.
    for (int i = 0; i < kInFlight; ++i)
      ASSERT_TRUE(client->Execute(Request("/slow?pieces=1&delay=100")));
    ASSERT_TRUE(delegate.WaitForCompletions(round * kInFlight));
  }
  EXPECT_EQ(delegate.TakeResult().status, 200);
  // The count's own request takes one of the kept connections.
  EXPECT_LE(ConnectionsSoFar() - before, kInFlight);
  // Every one of them is kept (one may still be on its way into the pool).
  EXPECT_TRUE(threading::test::WaitUntil([&] {
    return HttpConnectionPool::GetInstance()->GetIdleConnectionCount() >=
           static_cast<size_t>(kInFlight);
  }));
}

TEST_F(HttpClientTest, InstalledBuilderMakesTheConnections) {
  struct CountingBuilder : ConnectionBuilder {
    std::shared_ptr<NetConnection> CreateConnection(
        std::shared_ptr<NetConnectionProperties> properties,
        std::weak_ptr<NetConnection::Delegate> delegate) override {
      ++made;
      auto http =
          std::dynamic_pointer_cast<HttpConnectionProperties>(properties);
      seen_path = http ? http->path : "";
      return std::make_shared<HttpConnection>(
          http, GetDefaultConnectionBuilder()->CreateConnection(properties,
                                                                delegate));
    }
    std::atomic<int> made{0};
    std::string seen_path;
  };
  struct Creator : BuilderCreator {
    std::shared_ptr<ConnectionBuilder> CreateConnectionBuilder() override {
      return builder;
    }
    std::shared_ptr<CountingBuilder> builder =
        std::make_shared<CountingBuilder>();
  };
  auto creator = std::make_shared<Creator>();
  auto pool = HttpConnectionPool::GetInstance();
  pool->InitConnectionBuilderCreator(creator);
  pool->UpdatePoolEpoch();
  Outcome outcome = Get("/chunked");
  pool->InitConnectionBuilderCreator(nullptr);
  EXPECT_EQ(outcome.body, "hello world");
  EXPECT_EQ(creator->builder->made, 1);
  EXPECT_EQ(creator->builder->seen_path, "/chunked");
}

// A connection that takes its time over the request: it reports the body
// going out in ten steps 100 ms apart, then answers.
class TricklingConnection : public NetConnection {
 public:
  explicit TricklingConnection(std::weak_ptr<Delegate> delegate)
      : delegate_(std::move(delegate)) {}
  void Connect(void*) override {
    looper_ = LooperThread::CurrentLooper();
    Later(0, [](Delegate* d) { d->OnConnected(); });
  }
  void Send(std::shared_ptr<std::vector<uint8_t>>) override {
    if (sends_++ > 0)
      return;
    for (int i = 1; i <= 10; ++i)
      Later(100 * i, [](Delegate* d) { d->OnDataSent(1000); });
    Later(1100, [](Delegate* d) {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      d->OnDataReceived(answer.data(), static_cast<int32_t>(answer.size()));
    });
  }
  void Disconnect() override {}

 private:
  void Later(uint64_t delay_ms, void (*step)(Delegate*)) {
    looper_->PostTask(
        FROM_HERE,
        [weak = delegate_, step] {
          if (auto delegate = weak.lock())
            step(delegate.get());
        },
        delay_ms);
  }
  std::weak_ptr<Delegate> delegate_;
  std::shared_ptr<Looper> looper_;
  int sends_ = 0;
};

TEST_F(HttpClientTest, ReadTimeoutCountsFromTheLastProgressOfTheUpload) {
  struct Builder : ConnectionBuilder {
    std::shared_ptr<NetConnection> CreateConnection(
        std::shared_ptr<NetConnectionProperties>,
        std::weak_ptr<NetConnection::Delegate> delegate) override {
      return std::make_shared<TricklingConnection>(delegate);
    }
  };
  struct Creator : BuilderCreator {
    std::shared_ptr<ConnectionBuilder> CreateConnectionBuilder() override {
      return std::make_shared<Builder>();
    }
  };
  auto pool = HttpConnectionPool::GetInstance();
  pool->InitConnectionBuilderCreator(std::make_shared<Creator>());
  auto request =
      CreateHttpRequest("http://upload.test/", HttpMethod::kPost, true);
  request->SetHttpsOnly(false);
  request->SetBody(std::string(10000, 'u'));
  // Far shorter than the whole upload, longer than any step of it.
  request->SetReadTimeout(400);
  Outcome outcome = Fetch(std::move(request), nullptr,
                          std::make_shared<test::LoopbackResolver>());
  pool->InitConnectionBuilderCreator(nullptr);
  pool->UpdatePoolEpoch();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "ok");
}

// ---- HTTP/3 through the pool
// A connection as an HTTP/3 builder makes it: the pool hands it the body
// alone, and it answers from the request's path as that builder does, an
// HTTP/1.1 message per request followed by the end of the request's stream.
//   /len          a body with its length; the stream ends once the test
//                 allows it (stream_ends_allowed)
//   /open         a body without length, then the stream's end
//   /open-reset   a body without length, then the connection breaks with a
//                 stream error
//   /open-close   a body without length, then the connection closes cleanly
//                 without ending the stream
class ScriptedHttp3Connection
    : public NetConnection,
      public std::enable_shared_from_this<ScriptedHttp3Connection> {
 public:
  ScriptedHttp3Connection(std::shared_ptr<HttpConnectionProperties> properties,
                          std::weak_ptr<Delegate> delegate)
      : properties_(std::move(properties)), delegate_(std::move(delegate)) {}
  void Connect(void*) override {
    looper_ = LooperThread::CurrentLooper();
    Later(0, [](Delegate* d) { d->OnConnected(); });
  }
  void Send(std::shared_ptr<std::vector<uint8_t>>) override {
    const std::string path = properties_->path;
    const std::string body = "body of request " + std::to_string(++sends_);
    if (path == "/len") {
      Answer("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
      EndStreamWhenAllowed();
      return;
    }
    Answer("", body);
    if (path == "/open") {
      Later(0, [](Delegate* d) { d->OnRequestFinish(); });
    } else if (path == "/open-reset") {
      // H3_REQUEST_CANCELLED, as the connection reports a stream error.
      Later(0,
            [](Delegate* d) { d->OnDisconnected(kConnectionBroken, 0x10c); });
    } else {
      Later(0, [](Delegate* d) { d->OnDisconnected(kConnectionOk, 0); });
    }
  }
  void Disconnect() override {}
  // Over QUIC the transport is secure by itself.
  void TlsHandshake() override {
    Later(0, [](Delegate* d) { d->OnTlsHandshaked(); });
  }

  static std::atomic<bool> stream_ends_allowed;

 private:
  void EndStreamWhenAllowed() {
    looper_->PostTask(
        FROM_HERE,
        [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self)
            return;
          if (!stream_ends_allowed) {
            self->EndStreamWhenAllowed();
            return;
          }
          if (auto delegate = self->delegate_.lock())
            delegate->OnRequestFinish();
        },
        10);
  }
  void Answer(const std::string& fields, const std::string& body) {
    auto text = std::make_shared<std::string>("HTTP/1.1 200 OK\r\n" + fields +
                                              "\r\n" + body);
    looper_->PostTask(FROM_HERE, [weak = delegate_, text] {
      if (auto delegate = weak.lock())
        delegate->OnDataReceived(text->data(),
                                 static_cast<int32_t>(text->size()));
    });
  }
  void Later(uint64_t delay_ms, void (*step)(Delegate*)) {
    looper_->PostTask(
        FROM_HERE,
        [weak = delegate_, step] {
          if (auto delegate = weak.lock())
            step(delegate.get());
        },
        delay_ms);
  }
  std::shared_ptr<HttpConnectionProperties> properties_;
  std::weak_ptr<Delegate> delegate_;
  std::shared_ptr<Looper> looper_;
  int sends_ = 0;
};

std::atomic<bool> ScriptedHttp3Connection::stream_ends_allowed{true};

class Http3PoolTest : public HttpClientTest {
 protected:
  struct Builder : ConnectionBuilder {
    std::shared_ptr<NetConnection> CreateConnection(
        std::shared_ptr<NetConnectionProperties> properties,
        std::weak_ptr<NetConnection::Delegate> delegate) override {
      ++made;
      auto http =
          std::dynamic_pointer_cast<HttpConnectionProperties>(properties);
      http->http3_used = true;
      return std::make_shared<ScriptedHttp3Connection>(http, delegate);
    }
    std::atomic<int> made{0};
  };
  struct Creator : BuilderCreator {
    std::shared_ptr<ConnectionBuilder> CreateConnectionBuilder() override {
      return builder;
    }
    std::shared_ptr<Builder> builder = std::make_shared<Builder>();
  };

  void SetUp() override {
    pool_->InitConnectionBuilderCreator(creator_);
    pool_->UpdatePoolEpoch();
    EmptyThePool();
  }
  void TearDown() override {
    pool_->InitConnectionBuilderCreator(nullptr);
    pool_->UpdatePoolEpoch();
  }
  void EmptyThePool() {
    pool_->ReleaseAll();
    ASSERT_TRUE(threading::test::WaitUntil(
        [this] { return pool_->GetIdleConnectionCount() == 0; }));
  }
  Outcome GetH3(const std::string& path) {
    auto request =
        CreateHttpRequest("https://h3.test" + path, HttpMethod::kGet, true);
    return Fetch(std::move(request), nullptr,
                 std::make_shared<test::LoopbackResolver>());
  }
  int made() const { return creator_->builder->made; }

  std::shared_ptr<HttpConnectionPool> pool_ = HttpConnectionPool::GetInstance();
  std::shared_ptr<Creator> creator_ = std::make_shared<Creator>();
};

TEST_F(Http3PoolTest, ConnectionServesAgainOnceItsStreamHasEnded) {
  ScriptedHttp3Connection::stream_ends_allowed = false;
  Outcome first = GetH3("/len");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "body of request 1");
  // Asked while the first stream has not ended: that stream's end must not
  // reach this request, so it gets a connection of its own.
  Outcome second = GetH3("/len");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "body of request 1");
  EXPECT_EQ(made(), 2);
  // Both are kept once their streams have ended, and serve the next ones.
  ScriptedHttp3Connection::stream_ends_allowed = true;
  ASSERT_TRUE(threading::test::WaitUntil(
      [this] { return pool_->GetIdleConnectionCount() == 2; }));
  for (int i = 0; i < 3; ++i) {
    Outcome later = GetH3("/open");
    EXPECT_EQ(later.status, 200);
    EXPECT_TRUE(later.statistics.reused);
    EXPECT_TRUE(threading::test::WaitUntil(
        [this] { return pool_->GetIdleConnectionCount() == 2; }));
  }
  EXPECT_EQ(made(), 2);
}

// A body without length ends cleanly only with its stream; an end of the
// connection before that is a cut, whatever code it carries.
TEST_F(Http3PoolTest, BodyWithoutLengthEndsOnlyWithItsStream) {
  struct Case {
    const char* path;
    int32_t status;
  };
  for (const Case& c :
       {Case{"/open", 200}, Case{"/open-reset", kHttpConnectionBroken},
        Case{"/open-close", kHttpConnectionBroken}}) {
    SCOPED_TRACE(c.path);
    Outcome outcome = GetH3(c.path);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_LE(outcome.body.size(), std::string("body of request 1").size());
  }
}

TEST_F(HttpClientTest, HostInterceptorChoosesTheHostContacted) {
  SetHostInterceptor([](const std::string& host) {
    return host == "renamed.test" ? std::string("127.0.0.1") : std::string();
  });
  auto request = CreateHttpRequest(peer_->Url("/headers", "renamed.test"),
                                   HttpMethod::kGet, true);
  request->SetHttpsOnly(false);
  Outcome outcome = Fetch(std::move(request));
  SetHostInterceptor(nullptr);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_NE(outcome.body.find("Host: 127.0.0.1:"), std::string::npos);
}

TEST_F(HttpClientTest, NamesResolveThroughTheDnsLayer) {
  // A fixed address for a name no system resolver knows: only the DNS layer
  // (static entries over the local resolver) can answer it.
  StaticDnsResolver::SetStaticAddressList("static-peer.test", {"127.0.0.1"});
  auto resolver =
      CreateHostResolver(CreateStaticDnsResolver(DnsResolver::GetLocal()));
  auto request = CreateHttpRequest(peer_->Url("/hello", "static-peer.test"),
                                   HttpMethod::kGet, false);
  request->SetHttpsOnly(false);
  Outcome outcome = Fetch(std::move(request), nullptr, resolver);
  StaticDnsResolver::SetStaticAddressList("static-peer.test", {});
  EXPECT_EQ(outcome.status, 200);

  // Without a resolver of its own the client asks the global one.
  DnsResolver::SetGlobal(CreateStaticDnsResolver(DnsResolver::GetLocal()));
  StaticDnsResolver::SetStaticAddressList("global-peer.test", {"127.0.0.1"});
  auto global = CreateHttpRequest(peer_->Url("/hello", "global-peer.test"),
                                  HttpMethod::kGet, false);
  global->SetHttpsOnly(false);
  Outcome through_global = Fetch(std::move(global));
  StaticDnsResolver::SetStaticAddressList("global-peer.test", {});
  DnsResolver::SetGlobal(nullptr);
  EXPECT_EQ(through_global.status, 200);
}

// ---- Requests served on the client's looper --------------------------------

TEST_F(HttpClientTest, RequestStartedOnTheClientsLooperIsCancelledElsewhere) {
  struct Counting : RecordingDelegate {
    void OnResponse(HttpClient* client, HttpResponse* response) override {
      RecordingDelegate::OnResponse(client, response);
      ++calls;
    }
    std::atomic<int> calls{0};
  } delegate;
  auto client = CreateHttpClient(looper_, &delegate, nullptr);
  std::atomic<bool> accepted{false};
  looper_->PostTask(FROM_HERE, [&] {
    accepted = client->Execute(Request("/slow?pieces=20&delay=20"));
  });
  // The same answer with one piece more, sent right after: once it is whole,
  // the remaining pieces of the first have had their time to arrive.
  RecordingDelegate twin_delegate;
  auto twin = CreateHttpClient(looper_, &twin_delegate, nullptr);
  looper_->PostTask(FROM_HERE, [&] {
    EXPECT_TRUE(twin->Execute(Request("/slow?pieces=21&delay=20")));
  });
  ASSERT_TRUE(
      threading::test::WaitUntil([&] { return delegate.calls.load() >= 1; }));
  EXPECT_TRUE(accepted);
  client->Cancel();
  const int calls = delegate.calls;
  ASSERT_TRUE(twin_delegate.WaitForCompletions());
  ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  EXPECT_EQ(delegate.calls, calls);
  EXPECT_EQ(delegate.completions(), 0);

  // The cut connection is not handed to the next request of the looper.
  looper_->PostTask(FROM_HERE,
                    [&] { EXPECT_TRUE(client->Execute(Request("/hello"))); });
  ASSERT_TRUE(delegate.WaitForCompletions());
  Outcome outcome = delegate.TakeResult();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body.substr(outcome.body.size() - 5), "hello");
}

TEST_F(HttpClientTest, DelegateStartsTheNextRequestFromItsCompletion) {
  constexpr int kRequests = 6;
  struct Chaining : RecordingDelegate {
    void OnComplete(HttpClient* client, HttpResponse* response) override {
      {
        std::lock_guard<std::mutex> lock(mu);
        statuses.push_back(response->GetStatusCode());
        reused.push_back(response->GetStatistics().reused);
        ByteBuffer body = response->TakeBody();
        bodies.emplace_back(body ? std::string(body->begin(), body->end())
                                 : std::string());
      }
      if (--left > 0)
        client->Execute(next());
      RecordingDelegate::OnComplete(client, response);
    }
    std::function<std::unique_ptr<HttpRequest>()> next;
    std::atomic<int> left{kRequests};
    std::mutex mu;
    std::vector<int32_t> statuses;
    std::vector<bool> reused;
    std::vector<std::string> bodies;
  } delegate;
  delegate.next = [] { return Request("/hello"); };
  delegate.set_take_body(false);  // each completion takes its own
  auto client = CreateHttpClient(looper_, &delegate, nullptr);
  ASSERT_TRUE(client->Execute(Request("/hello")));
  ASSERT_TRUE(delegate.WaitForCompletions(kRequests));
  std::lock_guard<std::mutex> lock(delegate.mu);
  ASSERT_EQ(delegate.statuses.size(), static_cast<size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(delegate.statuses[i], 200);
    EXPECT_EQ(delegate.bodies[i], "hello");
    if (i > 0) {
      EXPECT_TRUE(delegate.reused[i]);
    }
  }
}

// Clients on two loopers at once, each with requests in flight to one host:
// each looper serves its own connections, and a later round reuses them.
TEST_F(HttpClientCountingTest, ClientsOnTwoLoopersEachKeepTheirConnections) {
  constexpr int kInFlight = 4;
  constexpr int kRounds = 3;
  HttpConnectionPool::GetInstance()->ReleaseAll();
  ASSERT_TRUE(threading::test::WaitUntil([] {
    return HttpConnectionPool::GetInstance()->GetIdleConnectionCount() == 0;
  }));
  const int before = ConnectionsSoFar();
  std::vector<std::shared_ptr<Looper>> loopers = {
      LooperThread::Create("http-a"), LooperThread::Create("http-b")};
  std::vector<std::unique_ptr<RecordingDelegate>> delegates;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (const auto& looper : loopers) {
    delegates.push_back(std::make_unique<RecordingDelegate>());
    clients.push_back(
        CreateHttpClient(looper, delegates.back().get(), nullptr));
  }
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::thread> issuers;
    for (auto& client : clients) {
      issuers.emplace_back([&client] {
        for (int i = 0; i < kInFlight; ++i)
          EXPECT_TRUE(client->Execute(Request("/slow?pieces=2&delay=20")));
      });
    }
    for (auto& issuer : issuers)
      issuer.join();
    for (auto& delegate : delegates)
      ASSERT_TRUE(delegate->WaitForCompletions(round * kInFlight));
  }
  for (auto& delegate : delegates) {
    Outcome outcome = delegate->TakeResult();
    EXPECT_EQ(outcome.status, 200);
    EXPECT_TRUE(outcome.statistics.reused);
  }
  // The count's own request comes from the fixture's looper: one more.
  EXPECT_LE(ConnectionsSoFar() - before, 2 * kInFlight + 1);
}

// A one-connection HTTP/1.1 server that answers one request and keeps the
// connection until the client closes it.
class KeptConnectionServer {
 public:
  int port() const { return listener_.port(); }
  // The client closed the connection after the answer.
  bool WaitForClose() {
    return threading::test::WaitUntil([&] { return closed_.load(); }, 10000);
  }

 private:
  // Bounded waits throughout, so that a silent client cannot hang the test.
  bool Readable(int fd) {
    for (int i = 0; i < 200 && !listener_.stopping(); ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0)
        return true;
    }
    return false;
  }
  void Serve(int fd) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && Readable(fd)) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
        break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    while (Readable(fd)) {
      if (recv(fd, buffer, sizeof(buffer), 0) <= 0) {
        closed_ = true;
        break;
      }
    }
    close(fd);
  }

  std::atomic<bool> closed_{false};
  // Last, so that its thread ends before what Serve uses goes.
  test::LoopbackListener listener_{[this](int fd) { Serve(fd); }};
};

// An idle connection kept on a client's looper closes when that looper goes,
// and when the network layer is stopped, rather than waiting out its idle
// time.
TEST_F(HttpClientTest, IdleConnectionOnAClientsLooperClosesAtShutDown) {
  for (bool stop_network : {false, true}) {
    SCOPED_TRACE(stop_network ? "network stopped" : "looper dropped");
    // Idle connections of earlier cases close first: one of them reaching
    // its idle time during the case would hide this one in the count.
    StopNetworkThreads();
    KeptConnectionServer server;
    const size_t idle_before =
        HttpConnectionPool::GetInstance()->GetIdleConnectionCount();
    auto looper = LooperThread::Create("http-going");
    std::weak_ptr<Looper> watch = looper;
    RecordingDelegate delegate;
    auto client = CreateHttpClient(looper, &delegate, nullptr);
    auto request = CreateHttpRequest(
        "http://127.0.0.1:" + std::to_string(server.port()) + "/",
        HttpMethod::kGet, true);
    request->SetHttpsOnly(false);
    ASSERT_TRUE(client->Execute(std::move(request)));
    ASSERT_TRUE(delegate.WaitForCompletions());
    EXPECT_EQ(delegate.TakeResult().body, "ok");
    ASSERT_TRUE(threading::test::WaitUntil([&] {
      return HttpConnectionPool::GetInstance()->GetIdleConnectionCount() >
             idle_before;
    }));
    if (stop_network) {
      StopNetworkThreads();  // closes every idle connection before it returns
      EXPECT_EQ(HttpConnectionPool::GetInstance()->GetIdleConnectionCount(),
                0u);
      EXPECT_TRUE(server.WaitForClose());
      // The looper serves new requests as before.
      ASSERT_TRUE(client->Execute(Request("/hello")));
      ASSERT_TRUE(delegate.WaitForCompletions(2));
      EXPECT_EQ(delegate.TakeResult().body, "hello");
      continue;
    }
    client.reset();
    looper.reset();
    // Nothing of the pool keeps the looper (or its thread) alive (the task
    // that delivered the answer may still be on its way out).
    EXPECT_TRUE(threading::test::WaitUntil([&] { return watch.expired(); }));
    EXPECT_TRUE(server.WaitForClose());
    EXPECT_TRUE(threading::test::WaitUntil([&] {
      return HttpConnectionPool::GetInstance()->GetIdleConnectionCount() ==
             idle_before;
    }));
  }
}

// A looper that runs where its owner calls Run is served by the pool's
// looper, which delivers to it.
TEST_F(HttpClientTest, ClientOnALooperWithoutAThreadOfItsOwn) {
  std::promise<std::shared_ptr<Looper>> made;
  std::thread thread([&] {
    auto looper = LooperThread::CreateOnCurrentThread("http-borrowed");
    made.set_value(looper);
    looper->Run();
  });
  std::shared_ptr<Looper> looper = made.get_future().get();
  RecordingDelegate delegate;
  auto client = CreateHttpClient(looper, &delegate, nullptr);
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(client->Execute(Request("/hello")));
    ASSERT_TRUE(delegate.WaitForCompletions(i));
  }
  Outcome outcome = delegate.TakeResult();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(outcome.statistics.reused);
  client.reset();
  looper->Quit();
  thread.join();
}

// ---- HTTPS
// ----------------------------------------------------------------------------

class HttpsClientTest : public HttpClientTest {
 protected:
  static void SetUpTestSuite() {
    HttpClientTest::SetUpTestSuite();
    dir_ = new util::file::TempDirForTest();
    const std::string& d = dir_->path();
    if (!test::MakeTestCertificates(d, "trusted", "server.test") ||
        !test::MakeTestCertificates(d, "unknown", "server.test"))
      return;
    AddTrustedCaFile(d + "/trusted_ca.pem");
    trusted_ = TestPeer::SharedOrOwn(
                   "https-trusted", {"--cert", d + "/trusted_cert.pem", "--key",
                                     d + "/trusted_key.pem"})
                   .release();
    unknown_ = TestPeer::SharedOrOwn(
                   "https-unknown", {"--cert", d + "/unknown_cert.pem", "--key",
                                     d + "/unknown_key.pem"})
                   .release();
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete unknown_;
    delete dir_;
    HttpClientTest::TearDownTestSuite();
  }
  void SetUp() override {
    HttpClientTest::SetUp();
    ASSERT_TRUE(trusted_ && trusted_->port() > 0 && unknown_->port() > 0)
        << "test certificates or TLS peers missing";
  }

  Outcome FetchTls(const TestPeer& peer,
                   const std::string& host,
                   const std::string& path) {
    auto request =
        CreateHttpRequest(peer.Url(path, host, true), HttpMethod::kGet, true);
    return Fetch(std::move(request), nullptr,
                 std::make_shared<test::LoopbackResolver>());
  }

  static util::file::TempDirForTest* dir_;
  static TestPeer* trusted_;
  static TestPeer* unknown_;
};

util::file::TempDirForTest* HttpsClientTest::dir_ = nullptr;
TestPeer* HttpsClientTest::trusted_ = nullptr;
TestPeer* HttpsClientTest::unknown_ = nullptr;

// A body without a length ends with the connection; over TLS only the
// server's close_notify says it is whole.
TEST_F(HttpsClientTest, BodyWithoutLengthNeedsTheTlsCloseAlert) {
  Outcome whole = FetchTls(*trusted_, "server.test", "/eof-body");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "until the end");

  Outcome cut = FetchTls(*trusted_, "server.test", "/eof-body-truncated");
  EXPECT_EQ(cut.status, kHttpConnectionBroken);
  EXPECT_NE(cut.detail, 0);
}

TEST_F(HttpsClientTest, VerifiedServerAnswersLikeCurl) {
  Outcome outcome = FetchTls(*trusted_, "server.test", "/chunked");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "hello world");
  EXPECT_GT(outcome.statistics.tls_cost_ms + outcome.statistics.connect_cost_ms,
            0u);
  bool curl_ok = false;
  const std::string port = std::to_string(trusted_->port());
  const std::string curl_body =
      Capture("curl -s --cacert " + dir_->path() +
                  "/trusted_ca.pem --resolve server.test:" + port +
                  ":127.0.0.1 https://server.test:" + port + "/chunked",
              &curl_ok);
  EXPECT_TRUE(curl_ok);
  EXPECT_EQ(curl_body, outcome.body);
}

TEST_F(HttpsClientTest, RefusesCertificatesThatDoNotVerify) {
  struct Case {
    const char* name;
    bool unknown_ca;
    const char* host;
    int32_t verify_code;
  } cases[] = {
      {"unknown CA", true, "server.test",
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"wrong host", false, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"IP not named", false, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome =
        FetchTls(c.unknown_ca ? *unknown_ : *trusted_, c.host, "/hello");
    EXPECT_EQ(outcome.status, kHttpNetworkError);
    EXPECT_EQ(outcome.connect_error, kConnectionSslVerifyFailed);
    EXPECT_EQ(outcome.detail, c.verify_code);
    EXPECT_EQ(outcome.header_calls, 0);
  }
}

// The connect time-out is the time to get a connection at all: a peer that
// accepts and never answers the handshake costs one attempt, not one per
// retry with the clock started again. (Among the TLS tests, whose trust store
// is loaded before any handshake starts.)
TEST_F(HttpsClientTest, ConnectTimeoutIsOneDeadlineForAllAttempts) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  auto request = CreateHttpRequest(
      "https://127.0.0.1:" + std::to_string(silent.port()) + "/",
      HttpMethod::kGet, true);
  request->SetConnectTimeout(300);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, kHttpTimeout);
  EXPECT_EQ(outcome.connect_error, kConnectionTimeout);
  EXPECT_EQ(silent.accepted(), 1u);
}

// A request that gives up while its host name is being looked up withdraws
// the lookup, whether its connect or its total time-out ran out: requests
// after it are not held up behind lookups nobody waits for.
TEST_F(HttpsClientTest, RedirectToPlainHttpIsRefused) {
  const std::string target = peer_->Url("/hello");
  Outcome outcome =
      FetchTls(*trusted_, "server.test", "/redirect?to=" + target);
  EXPECT_EQ(outcome.status, kHttpBadResponse);
  EXPECT_EQ(outcome.detail, kDetailHttpsOnly);
}

struct StrategyRecorder : HttpConnectionStrategy {
  void AltService(const std::string& host,
                  const std::string& protocol,
                  int32_t port,
                  int64_t max_age) override {
    std::lock_guard<std::mutex> lock(mutex);
    alt.push_back(host + " " + protocol + " " + std::to_string(port) + " " +
                  std::to_string(max_age));
  }
  void OnRequestResult(const std::string& host,
                       bool used_quic,
                       int32_t status) override {
    // A slow strategy: whoever hears of the completion must still find the
    // result here.
    std::this_thread::sleep_for(std::chrono::milliseconds(report_delay_ms));
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(host + " " + (used_quic ? "quic " : "tcp ") +
                      std::to_string(status));
  }
  std::vector<std::string> Results() {
    std::lock_guard<std::mutex> lock(mutex);
    return results;
  }
  int report_delay_ms = 0;
  std::mutex mutex;
  std::vector<std::string> alt;
  std::vector<std::string> results;
};

TEST_F(HttpsClientTest, TellsTheStrategyWhatItLearns) {
  auto recorder = std::make_shared<StrategyRecorder>();
  HttpConnectionStrategy::GetInstance()->InitImpl(recorder);
  Outcome outcome = FetchTls(*trusted_, "server.test", "/alt-svc");
  HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
  EXPECT_EQ(outcome.status, 200);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  EXPECT_EQ(recorder->alt,
            (std::vector<std::string>{"server.test h3 4433 3600",
                                      "server.test h3-29 4433 86400"}));
  EXPECT_EQ(recorder->results,
            (std::vector<std::string>{"server.test tcp 200"}));
}

// The strategy has heard the result of a request by the time its delegate
// hears of the completion, however slowly the strategy takes it.
TEST_F(HttpsClientTest, StrategyHearsTheResultBeforeTheCompletion) {
  struct Delegate : RecordingDelegate {
    void OnComplete(HttpClient* client, HttpResponse* response) override {
      seen_at_completion = recorder->Results();
      RecordingDelegate::OnComplete(client, response);
    }
    std::shared_ptr<StrategyRecorder> recorder;
    std::vector<std::string> seen_at_completion;
  };
  auto recorder = std::make_shared<StrategyRecorder>();
  recorder->report_delay_ms = 200;
  HttpConnectionStrategy::GetInstance()->InitImpl(recorder);
  // The last one ends with a redirect the delegate does not follow.
  const std::pair<const char*, const char*> cases[] = {
      {"/hello", "200"}, {"/status/503", "503"}, {"/redirect", "302"}};
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    Delegate delegate;
    delegate.recorder = recorder;
    delegate.set_follow_redirects(std::string(path) != "/redirect");
    auto request = CreateHttpRequest(trusted_->Url(path, "server.test", true),
                                     HttpMethod::kGet, true);
    Fetch(std::move(request), &delegate,
          std::make_shared<test::LoopbackResolver>());
    ASSERT_FALSE(delegate.seen_at_completion.empty());
    EXPECT_EQ(delegate.seen_at_completion.back(),
              "server.test tcp " + std::string(status));
  }
  HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
  EXPECT_EQ(recorder->Results().size(), 3u);
}

// Alt-Svc entries whose numbers are not decimal or do not fit are left out;
// the others still count.
TEST_F(HttpsClientTest, AltServiceNumbersAreReadStrictly) {
  struct Case {
    const char* value;
    std::vector<std::string> alt;
  } cases[] = {
      {"h3=\":4433\"; ma=60", {"server.test h3 4433 60"}},
      // 2^32 + 4433: a port that only wraps round to 4433.
      {"h3=\":4294971729\", h3-29=\":4433\"", {"server.test h3-29 4433 86400"}},
      {"h3=\":4433\"; ma=99999999999999999999", {}},
      {"h3=\":4433\"; ma=60x, h3-29=\":443\"", {"server.test h3-29 443 86400"}},
      {"h3=\":+4433\"", {}},
      {"h3=\":-1\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto recorder = std::make_shared<StrategyRecorder>();
    HttpConnectionStrategy::GetInstance()->InitImpl(recorder);
    Outcome outcome = FetchTls(*trusted_, "server.test",
                               "/alt-svc?value=" + Escaped(c.value));
    HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
    EXPECT_EQ(outcome.status, 200);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_EQ(recorder->alt, c.alt);
  }
}

// ---- What goes on the request line ------------------------------------------

// Each byte as a browser's URL reader leaves it, and as RFC 3986 lets it
// stand, in a path and in a query: what the peer receives.
TEST_F(HttpClientTest, RequestTargetsCarryOnlyCharactersTheGrammarAllows) {
  const struct {
    const char* written;  // after /target/
    const char* sent;
  } cases[] = {
      {"\"quoted\"", "%22quoted%22"},
      {"<a>", "%3Ca%3E"},
      {"back\\slash", "back%5Cslash"},
      {"`tick`", "%60tick%60"},
      {"{brace}", "%7Bbrace%7D"},
      {"caret^", "caret%5E"},
      {"pipe|", "pipe%7C"},
      {"[v]", "%5Bv%5D"},
      {"\xc3\xa9", "%C3%A9"},
      {"it's", "it's"},
      {"a!$&()*+,;=:@~-._b", "a!$&()*+,;=:@~-._b"},
      {"%20kept%2fas%zzwritten%", "%20kept%2fas%zzwritten%"},
      {"q?a='b'", "q?a=%27b%27"},
      {"q?\"<>`{}^|\\", "q?%22%3C%3E%60%7B%7D%5E%7C%5C"},
      {"q?a=%27already%27&s=/?:@!$", "q?a=%27already%27&s=/?:@!$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto request =
        CreateHttpRequest(peer_->Url(std::string("/target/") + c.written),
                          HttpMethod::kGet, true);
    ASSERT_TRUE(request);
    request->SetHttpsOnly(false);
    Outcome outcome = Fetch(std::move(request));
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, std::string("/target/") + c.sent);
  }

  // A redirect's Location goes by the same rule.
  Outcome redirected = Get("/redirect?to=" + Escaped("/target/\"r\"{x}?a='1'"));
  EXPECT_EQ(redirected.status, 200);
  EXPECT_EQ(redirected.body, "/target/%22r%22%7Bx%7D?a=%271%27");

  // What the query writer encoded goes out unchanged.
  const std::string added = util::url::AddQueryParamToUrl(
      peer_->Url("/target/p"), "k'\"", "Zo\xc3\xab & co/1?'<>");
  auto request = CreateHttpRequest(added, HttpMethod::kGet, true);
  ASSERT_TRUE(request);
  request->SetHttpsOnly(false);
  Outcome outcome = Fetch(std::move(request));
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(peer_->Url(outcome.body), added);
}

// Numeric hosts are addresses: connected as such, never handed to a resolver
// as names.
TEST_F(HttpClientTest, NumericHostsConnectWithoutALookup) {
  for (const char* host : {"2130706433", "0x7f.1", "127.1", "0177.0.0.1",
                           "127.0.0.1.", "0x7F000001"}) {
    SCOPED_TRACE(host);
    auto scripted = std::make_shared<test::ScriptedResolver>();
    // Answers as the system resolver would, so that only the lookup tells.
    scripted->Script(host, test::Addresses({"127.0.0.1"}));
    std::string lower = host;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    scripted->Script(lower, test::Addresses({"127.0.0.1"}));
    auto request =
        CreateHttpRequest(peer_->Url("/hello", host), HttpMethod::kGet, false);
    ASSERT_TRUE(request);
    request->SetHttpsOnly(false);
    RecordingDelegate delegate;
    auto client = CreateHttpClient(looper_, &delegate, scripted);
    ASSERT_TRUE(client->Execute(std::move(request)));
    ASSERT_TRUE(delegate.WaitForCompletions());
    Outcome outcome = delegate.TakeResult();
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.url, peer_->Url("/hello"));
    EXPECT_EQ(scripted->lookups(), 0);
  }
  for (const char* host :
       {"256.256.256.256", "foo.09", "1.2.3.4.5", "0x1g.1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(
        CreateHttpRequest(peer_->Url("/hello", host), HttpMethod::kGet, false));
  }
}

}  // namespace
}  // namespace http_client_test
}  // namespace base::net
