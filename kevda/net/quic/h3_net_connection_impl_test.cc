/*
 * Runs HTTP/3 requests against local peers and checks what the HTTP client, the connection's
 * delegate and the error reports get to see. Some cases go through the client and the pool, whose
 * builder creator is replaced for the length of a case so that the pool makes H3NetConnectionImpl
 * objects. Others hold one connection and call its steps on the looper, as the pool would. The
 * connection's logic runs on the looper thread while the test thread waits, so shared state is
 * either locked or touched through RunOn. Peers and certificates live as long as a suite; looper
 * and journal are new for each case.
 */
#include "kevda/net/quic/h3_net_connection_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "base/net/http_client.h"
#include "base/net/http_connection_pool.h"
#include "base/net/sock_addr.h"
#include "base/net/sse/test_peer_for_test.h"
#include "base/threading/looper_test_util.h"
#include "caddy/caddy_peer_for_test.h"
#include "kevda/net/quic/quic_test_util_for_test.h"

namespace kevda::net {
namespace {

using test::Drain;
using ::test::QuicEchoPeer;
using test::RecordingConnectionDelegate;
using test::ReportJournal;
using test::RunOn;

// Byte i is (i * 7 + 3) % 251, so the text starts 3, 10, 17 and repeats every 251 bytes. As 251 is
// prime, a block of a power-of-two size that is lost or swapped changes the content and cannot go
// unnoticed.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

// Records a response's body as it arrives, for a case that looks at it
// before the response ends.
class StreamDelegate : public base::net::HttpClient::Delegate {
 public:
  void OnResponse(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    std::lock_guard lock(mutex_);
    if (base::net::ByteBuffer bytes = response->TakeBody())
      body_.append(bytes->begin(), bytes->end());
    // Wakes the waiter for each piece, since WaitForBody has to look at the body before the
    // response ends.
    changed_.notify_all();
  }
  // The completion can carry body bytes too, so they are taken before completed_ is set. All of it
  // happens under one lock: a waiter that sees completed_ also sees the final body and status.
  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    std::lock_guard lock(mutex_);
    if (base::net::ByteBuffer bytes = response->TakeBody())
      body_.append(bytes->begin(), bytes->end());
    status_ = response->GetStatusCode();
    completed_ = true;
    changed_.notify_all();
  }

  // Waits up to 20 seconds until the body so far is `body`.
  bool WaitForBody(const std::string& body) {
    std::unique_lock lock(mutex_);
    // The whole body is compared, not its beginning. If more than the expected text has already
    // arrived, the wait runs to its time-out and returns false.
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return body_ == body; });
  }
  bool WaitForCompletion() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return completed_; });
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  bool completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }
  int32_t status() {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string body_;
  int32_t status_ = 0;
  bool completed_ = false;
};

// Lets the event-stream peer's held stream `key` go on. Asked over plain
// TCP: every connection of these cases' pool is an HTTP/3 one.
bool ReleaseHeldStream(int port, const std::string& key) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  // A peer that takes the request but never answers fails the case rather
  // than holding it.
  timeval bound{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
      0) {
    const std::string request = "GET /release?key=" + key +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. After a failed or partial send the answer stays empty and the
    // result is false.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[512];
      ssize_t n;
      // Reads until the peer closes, which the request's "Connection: close" asks for; a receive
      // time-out gives -1 and ends the loop as well.
      while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  // With position 0, rfind can match only at the very start, so this is a prefix test; an empty
  // answer fails it.
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// Makes every connection of the pool an HTTP/3 connection.
class H3Builder : public base::net::ConnectionBuilder {
 public:
  std::shared_ptr<base::net::NetConnection> CreateConnection(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate) override {
    if (auto http =
            std::dynamic_pointer_cast<base::net::HttpConnectionProperties>(
                properties))
      http->http3_used = true;
    // One attempt: the cases below are about how one connection ends.
    properties->max_retry_times = 0;
    return H3NetConnectionImpl::Create(properties, delegate, true);
  }
};

class H3Creator : public base::net::BuilderCreator {
 public:
  std::shared_ptr<base::net::ConnectionBuilder> CreateConnectionBuilder()
      override {
    return std::make_shared<H3Builder>();
  }
};

// The base of all three suites here. GoogleTest runs the suite set-up and tear-down around each of
// them, so the set-up must assign again every pointer the tear-down deleted.
class H3ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static raw pointers own what release() gives up. They are freed in TearDownTestSuite and
    // not during static destruction at program exit.
    certificates_ = new test::PeerCertificates();
    // Shared by the cases of the test program when it runs under CTest.
    http_peer_ = base::net::test::TestPeer::SharedOrOwn("h3-http").release();
    sse_peer_ =
        base::net::test::TestPeer::SharedOrOwn<base::net::test::SSETestPeer>(
            "h3-sse")
            .release();
    // Takes the ports of the two other peers, so it must be made after them; the tear-down deletes
    // in the reverse order.
    caddy_ =
        ::test::CaddyPeer::SharedOrOwn("h3-caddy", dir_.Path("caddy"),
                                       http_peer_->port(), sse_peer_->port())
            .release();
    // If Caddy did not start, the set-up goes on without its root certificate and file, and the
    // assertion in SetUp then fails each case before its body runs.
    if (caddy_->ready()) {
      base::net::AddTrustedCaFile(caddy_->root_ca());
      caddy_->PutFile("big.bin", Pattern(10 * 1024 * 1024));
    }
  }
  static void TearDownTestSuite() {
    delete caddy_;
    delete sse_peer_;
    delete http_peer_;
    delete certificates_;
  }

  void SetUp() override {
    ASSERT_TRUE(certificates_->ok());
    ASSERT_TRUE(caddy_->ready());
    // The pool is one instance for the whole program, so the creator set here would stay for later
    // tests if TearDown did not take it out again.
    base::net::HttpConnectionPool::GetInstance()->InitConnectionBuilderCreator(
        std::make_shared<H3Creator>());
  }
  void TearDown() override {
    base::net::HttpConnectionPool::GetInstance()->InitConnectionBuilderCreator(
        nullptr);
  }

  base::net::test::RecordingDelegate::Result Fetch(
      const std::string& url,
      base::net::HttpMethod method = base::net::HttpMethod::kGet,
      const std::string& body = "",
      base::net::test::RecordingDelegate* delegate = nullptr) {
    // Declared before the client, so it is destroyed after it and the client never outlives the
    // delegate it was given.
    base::net::test::RecordingDelegate own;
    if (!delegate)
      delegate = &own;
    auto request = base::net::CreateHttpRequest(url, method, true);
    request->AddHeader("Accept", "*/*");
    // HTTP/3 wants field names in lower case and forbids "Connection". These two fields give each
    // request something to convert and something to leave out.
    request->AddHeader("X-Upper-Case", "Value");
    request->AddHeader("Connection", "keep-alive");
    if (!body.empty())
      request->SetBody(body);
    auto client = base::net::CreateHttpClientWithHostResolver(
        looper_, delegate,
        std::make_shared<base::net::test::LoopbackResolver>());
    // ASSERT_TRUE works only in functions returning void. A failed Execute is therefore recorded
    // and the function still goes on to wait.
    EXPECT_TRUE(client->Execute(std::move(request)));
    EXPECT_TRUE(delegate->WaitForCompletions());
    return delegate->TakeResult();
  }

  static util::file::TempDirForTest dir_;
  static test::PeerCertificates* certificates_;
  static base::net::test::TestPeer* http_peer_;
  static base::net::test::TestPeer* sse_peer_;
  static ::test::CaddyPeer* caddy_;
  std::shared_ptr<base::threading::Looper> looper_ =
      base::threading::LooperThread::Create("h3-connection-test");
  ReportJournal reports_;
};

util::file::TempDirForTest H3ConnectionTest::dir_;
test::PeerCertificates* H3ConnectionTest::certificates_ = nullptr;
base::net::test::TestPeer* H3ConnectionTest::http_peer_ = nullptr;
base::net::test::TestPeer* H3ConnectionTest::sse_peer_ = nullptr;
::test::CaddyPeer* H3ConnectionTest::caddy_ = nullptr;

TEST_F(H3ConnectionTest, GetAndPostThroughTheHttpClient) {
  auto get = Fetch(caddy_->Url("/hello"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello");
  auto post =
      Fetch(caddy_->Url("/echo"), base::net::HttpMethod::kPost, "posted");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "posted");
  // The request's own fields reach the backend.
  auto headers = Fetch(caddy_->Url("/headers"));
  // The name leaves in lower case, as RequestFieldsFollowTheHttp3Rules shows; the capitals found
  // here are put back on the way to the backend.
  EXPECT_NE(headers.body.find("X-Upper-Case: Value"), std::string::npos)
      << headers.body;
  // The pool closes each connection itself: nothing to report.
  EXPECT_TRUE(reports_.Of("kevda_h3_error").empty());
}

// The target goes out as it does over TCP: characters a request line may
// not carry are escaped, escapes stay as written, and a target without a
// query gets no "?".
TEST_F(H3ConnectionTest, TheTargetIsTheOneTcpWouldSend) {
  // A quote becomes %22 and a brace %7B, while the written %20 must not turn into %2520.
  const struct {
    const char* written;
    const char* received;
  } cases[] = {
      {"/target/\"quoted\"", "/target/%22quoted%22"},
      {"/target/a%20b", "/target/a%20b"},
      {"/target/q?x='1'&y={2}", "/target/q?x=%271%27&y=%7B2%7D"},
  };
  for (const auto& c : cases) {
    auto result = Fetch(caddy_->Url(c.written));
    EXPECT_EQ(result.status, 200) << c.written;
    EXPECT_EQ(result.body, c.received) << c.written;
  }
}

TEST_F(H3ConnectionTest, RequestFieldsFollowTheHttp3Rules) {
  // A server that refuses malformed HTTP/3 requests; its answer lists the
  // field names it got.
  QuicEchoPeer peer(
      certificates_->Options(QuicEchoPeer::Behaviour::kHttp3, "h3"));
  auto result =
      Fetch("https://localhost:" + std::to_string(peer.port()) + "/fields");
  EXPECT_EQ(result.status, 200);
  // The pseudo-header fields have to come before the ordinary ones. "Connection", which Fetch
  // adds, must be absent, and X-Upper-Case must have lost its capitals.
  EXPECT_EQ(result.body,
            ":method\n:scheme\n:authority\n:path\naccept\nx-upper-case\n");
}

TEST_F(H3ConnectionTest, TenMegabyteBody) {
  auto result = Fetch(caddy_->Url("/file/big.bin"));
  EXPECT_EQ(result.status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two texts of 10 MiB. The
  // body is five times the relay's kMaxQueuedBytes of 2 MiB, so receiving may be paused and
  // resumed on the way.
  EXPECT_TRUE(result.body == Pattern(10 * 1024 * 1024))
      << "body of " << result.body.size() << " bytes differs";
}

// The events of a stream are delivered as they come, not the whole stream
// at its end: the peer holds the stream after its first event until the
// client has reported that event, so only a delivery of its own can show it.
TEST_F(H3ConnectionTest, StreamArrivesEventByEvent) {
  // Static, so that it counts on when the case is repeated in one process: process 4242 asks for
  // "h3-event-by-event-4242-1" and then for "h3-event-by-event-4242-2".
  static std::atomic<int> streams{0};
  // The peer may serve other programs and earlier repeats: a key of this
  // stream's own, which nothing has released yet.
  const std::string key = "h3-event-by-event-" + std::to_string(getpid()) +
                          "-" + std::to_string(++streams);
  StreamDelegate delegate;
  auto client = base::net::CreateHttpClientWithHostResolver(
      looper_, &delegate,
      std::make_shared<base::net::test::LoopbackResolver>());
  ASSERT_TRUE(client->Execute(base::net::CreateHttpRequest(
      caddy_->Url("/sse/hold?key=" + key), base::net::HttpMethod::kGet, true)));
  const std::string held = "event: held\ndata: held\n\n";
  ASSERT_TRUE(delegate.WaitForBody(held)) << delegate.body();
  // The body so far came from a stream that is still open; without this check a delivery at the
  // end could pass as well.
  EXPECT_FALSE(delegate.completed());
  ASSERT_TRUE(ReleaseHeldStream(sse_peer_->port(), key));
  ASSERT_TRUE(delegate.WaitForCompletion());
  EXPECT_EQ(delegate.status(), 200);
  EXPECT_EQ(delegate.body(), held + "data: released\n\n");
}

// Drives one connection directly, as the pool does, for what the pool does
// not show: a second request on the same connection, and closes that meet.
class H3DirectTest : public H3ConnectionTest {
 protected:
  void TearDown() override {
    // The connection is released on the looper, the thread on which its relay is used, and before
    // the looper itself goes away with the fixture.
    RunOn(looper_, [&] { connection_.reset(); });
    H3ConnectionTest::TearDown();
  }

  void Connect(int port) {
    properties_->host = "localhost";
    properties_->port = port;
    // Create has to run on the looper: the relay posts to the looper of the creating thread, and
    // one made elsewhere would drop every callback.
    RunOn(looper_, [&] {
      connection_ = H3NetConnectionImpl::Create(properties_, delegate_, true);
      connection_->SetConnectionId("h3-test");
      auto address = base::net::CreateIPSockAddr("127.0.0.1", port);
      connection_->Connect(address->address());
    });
  }

  void Send(const std::string& path) {
    RunOn(looper_, [&] {
      // The properties are shared with the connection, so a new request is described by rewriting
      // them, on the looper where the connection's logic runs. The null data stands for a GET
      // without a body.
      properties_->url =
          "https://localhost:" + std::to_string(properties_->port) + path;
      properties_->method = base::net::HttpMethod::kGet;
      properties_->headers = {{"Connection", "keep-alive"},
                              {"User-Agent", "h3-test"}};
      connection_->Send(nullptr);
    });
  }

  std::shared_ptr<base::net::HttpConnectionProperties> properties_ =
      std::make_shared<base::net::HttpConnectionProperties>();
  std::shared_ptr<RecordingConnectionDelegate> delegate_ =
      std::make_shared<RecordingConnectionDelegate>();
  std::shared_ptr<H3NetConnectionImpl> connection_;
};

TEST_F(H3DirectTest, SecondRequestOnTheKeptConnection) {
  Connect(caddy_->port());
  ASSERT_TRUE(delegate_->WaitFor("connected"));
  RunOn(looper_, [&] { connection_->TlsHandshake(); });
  ASSERT_TRUE(delegate_->WaitFor("tls"));
  Send("/hello");
  ASSERT_TRUE(delegate_->WaitFor("finish"));
  Send("/status/404");
  // WaitFor("finish") would already be satisfied by the first request, so the events are counted
  // until there are two.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] {
        auto events = delegate_->events();
        return std::count(events.begin(), events.end(), "finish") == 2;
      },
      20000));
  // Each "sent 0" is the notice for a request without body bytes. It comes before its "finish"
  // because SendAndTellSent queues the notice before the library gets the data.
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"connected", "tls", "sent 0", "finish",
                                      "sent 0", "finish"}));
  const std::string data = delegate_->data();
  // The HTTP/3 answer reaches the delegate as HTTP/1.1 text with an empty reason phrase, and the
  // second head follows the first body directly.
  EXPECT_EQ(data.rfind("HTTP/1.1 200 \r\n", 0), 0u) << data;
  EXPECT_NE(data.find("\r\n\r\nhelloHTTP/1.1 404 \r\n"), std::string::npos)
      << data;
  EXPECT_TRUE(reports_.Of("kevda_h3_error").empty());
}

TEST_F(H3DirectTest, FailingConnectCodeIsHandledAsAClose) {
  // A peer that never answers keeps the connection at kConnecting; the library's own close would
  // come only after its 5000 ms handshake time-out.
  test::SilentUdpSocket silent;
  Connect(silent.port());
  // A second wrapper pointed at the same connection, because the connection's own one is private.
  auto wrapper = std::make_shared<H3DelegateWrapper>(looper_);
  RunOn(looper_, [&] { wrapper->connection_ = connection_.get(); });
  wrapper->OnConnect(1);  // as the library's thread would
  Drain(looper_);
  // Code 1 before the connection is established maps to -298; handled as a success, it would have
  // shown "connected".
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"disconnected -298 1"}));
  EXPECT_EQ(connection_->GetState(), kDisconnected);
  ASSERT_EQ(reports_.Of("kevda_h3_error").size(), 1u);
}

TEST_F(H3DirectTest, QueuedStreamErrorCloseAfterLibraryCloseIsDropped) {
  test::SilentUdpSocket silent;
  Connect(silent.port());
  // All three steps run in one looper task, so the close that the stream error queues can run only
  // after the library's close has been handled.
  RunOn(looper_, [&] {
    connection_->HandleConnected();
    connection_->HandleRequestFinish(2);
    connection_->HandleDisconnect(5, "closed by the library", false);
  });
  Drain(looper_);
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"connected", "disconnected -403 5"}));
  const auto reported = reports_.Of("kevda_h3_error");
  ASSERT_EQ(reported.size(), 1u);
  // The stream error had code 2, so "5" shows that the library's close was the one reported.
  EXPECT_EQ(reported[0].params.at("MV504"), "5");
  // Nor does a Disconnect after the close reach the delegate.
  RunOn(looper_, [&] { connection_->Disconnect(); });
  EXPECT_EQ(delegate_->events().size(), 2u);
}

struct CloseCase {
  const char* name;
  // "closed", "silent", or the echo peer's behaviour ("echo", "close",
  // "garbage", "reset").
  const char* server;
  const char* cert;
  // A set, since a close that races with the request can leave more than one valid status.
  std::set<int32_t> statuses;  // what the request may end with
  int32_t pool_code;
  int32_t detail;
  const char* from_request_finish;  // "MV503"
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

// The fixture is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class H3CloseTest : public H3ConnectionTest,
                    public ::testing::WithParamInterface<CloseCase> {};

TEST_P(H3CloseTest, EndsTheRequestWithThePoolCodes) {
  const CloseCase& c = GetParam();
  const std::string server = c.server;
  // Both are declared outside the branches so that the chosen peer keeps its port until the
  // request has ended.
  std::unique_ptr<QuicEchoPeer> peer;
  std::unique_ptr<test::SilentUdpSocket> silent;
  int port = 0;
  if (server == "closed") {
    port = test::ClosedUdpPort();
  } else if (server == "silent") {
    silent = std::make_unique<test::SilentUdpSocket>();
    port = silent->port();
  } else {
    // A name that matches none of the three falls through to kEcho, so a misspelt server would
    // quietly act as "echo".
    const QuicEchoPeer::Behaviour behaviour =
        server == "close"     ? QuicEchoPeer::Behaviour::kCloseAfterHandshake
        : server == "garbage" ? QuicEchoPeer::Behaviour::kNotHttp3
        : server == "reset"   ? QuicEchoPeer::Behaviour::kResetStream
                              : QuicEchoPeer::Behaviour::kEcho;
    peer = std::make_unique<QuicEchoPeer>(
        certificates_->Options(behaviour, "h3", c.cert));
    port = peer->port();
  }
  auto result = Fetch("https://localhost:" + std::to_string(port) + "/case");
  EXPECT_TRUE(c.statuses.count(result.status)) << result.status;
  EXPECT_EQ(result.connect_error, c.pool_code);
  EXPECT_EQ(result.detail, c.detail);
  // Lets tasks still queued on the looper run first, so that a second report of the same close
  // would be counted below.
  Drain(looper_);
  const auto reported = reports_.Of("kevda_h3_error");
  ASSERT_EQ(reported.size(), 1u);
  const auto& p = reported[0].params;
  EXPECT_EQ(p.at("MV501"), "localhost");
  EXPECT_EQ(p.at("MV502"), "0");
  EXPECT_EQ(p.at("MV503"), c.from_request_finish);
  EXPECT_EQ(p.at("MV504"), std::to_string(c.detail));
  EXPECT_FALSE(p.at("MV505").empty());
  EXPECT_EQ(p.at("MV506"), "127.0.0.1");
}

// SilentPeer and StreamError share detail 2 but not its meaning. The first is a handshake time-out
// before kConnected, giving -204; the second is a stream reset after it, giving -403, and only
// there is MV503 "1". Status -401 belongs to closes before the request went out, -403 to later
// ones.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    H3CloseTest,
    ::testing::Values(
        CloseCase{"ClosedUdpPort", "closed", "good", {-401}, -204, 3, "0"},
        CloseCase{"SilentPeer", "silent", "good", {-401}, -204, 2, "0"},
        CloseCase{"CertificateForAnotherName",
                  "echo",
                  "other",
                  {-401},
                  -298,
                  1,
                  "0"},
        // The close may come before or after the request went out.
        CloseCase{"ErrorAfterEstablishment",
                  "close",
                  "good",
                  {-401, -403},
                  -403,
                  4,
                  "0"},
        CloseCase{"NotHttp3Frames", "garbage", "good", {-403}, -403, 5, "0"},
        CloseCase{"StreamError", "reset", "good", {-403}, -403, 2, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kevda::net
