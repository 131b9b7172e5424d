// The HTTP client's connection pool: reuse, retries, installed builders,
// HTTP/3 connections through the pool, and requests served on the
// client's own looper.
#include "base/net/http_client_fixture_for_test.h"

namespace base::net {
namespace http_client_test {
namespace {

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

}  // namespace
}  // namespace http_client_test
}  // namespace base::net
