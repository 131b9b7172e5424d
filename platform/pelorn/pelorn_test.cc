#include "pelorn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper_test_util.h"
#include "caddy/caddy_peer_for_test.h"
#include "quic_echo/quic_echo_peer.h"

namespace pelorn {
namespace {

using base::threading::test::WaitUntil;
using test::QuicEchoPeer;
constexpr char kAlpn[] = "pelorn-test";

// Records every callback in order and lets the test wait for one.
class Recorder : public DrelkRequestDelegate {
 public:
  void OnConnect(int error_code) override {
    Add("connect " + std::to_string(error_code));
  }
  void OnDataRecv(const char* data, int len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    data_.append(data, static_cast<size_t>(len));
    changed_.notify_all();
  }
  void OnConnectionClose(int error_code, const char* detail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("close " + std::to_string(error_code));
    detail_ = detail;
    changed_.notify_all();
  }
  void OnRequestFinish(int stream_error) override {
    Add("finish " + std::to_string(stream_error));
  }

  // Waits up to `limit` for an event that starts with `prefix` (or with
  // `other`, when not empty).
  bool WaitFor(const std::string& prefix,
               const std::string& other = "",
               std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& event : events_)
        if (event.rfind(prefix, 0) == 0 ||
            (!other.empty() && event.rfind(other, 0) == 0))
          return true;
      return false;
    });
  }
  bool WaitForData(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15),
                             [&] { return data_.size() >= size; });
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::string detail() {
    std::lock_guard<std::mutex> lock(mutex_);
    return detail_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string data_;
  std::string detail_;
};

DrelkConfig RawConfig() {
  DrelkConfig config;
  config.mode = DrelkMode::kRawStream;
  config.alpn = kAlpn;
  config.collect_stats = true;
  config.handshake_timeout_ms = 2000;
  return config;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

class PelornTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("pelorn_test_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    ASSERT_TRUE(
        base::net::test::MakeTestCertificates(*dir_, "good", "localhost"));
    ASSERT_TRUE(
        base::net::test::MakeTestCertificates(*dir_, "other", "other.test"));
    // Roots given to the base layer are the ones the QUIC client trusts.
    ASSERT_TRUE(base::net::AddTrustedCaFile(*dir_ + "/good_ca.pem"));
    ASSERT_TRUE(base::net::AddTrustedCaFile(*dir_ + "/other_ca.pem"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  static QuicEchoPeer::Options PeerOptions(QuicEchoPeer::Behaviour behaviour,
                                           const std::string& cert = "good",
                                           const std::string& alpn = kAlpn) {
    QuicEchoPeer::Options options;
    options.alpn = alpn;
    options.cert_file = *dir_ + "/" + cert + "_cert.pem";
    options.key_file = *dir_ + "/" + cert + "_key.pem";
    options.behaviour = behaviour;
    return options;
  }

  static std::string* dir_;
};

std::string* PelornTest::dir_ = nullptr;

TEST_F(PelornTest, RawStreamCarriesExactBytesBothWays) {
  QuicEchoPeer peer(PeerOptions(QuicEchoPeer::Behaviour::kEcho));
  ASSERT_NE(peer.port(), 0);
  Recorder recorder;
  DrelkQuicRequest request(nullptr, RawConfig());
  EXPECT_FALSE(request.SendRequest("early", 5, false));
  request.SetDelegate(&recorder);
  request.Connect("localhost", "127.0.0.1", peer.port(), 0);
  ASSERT_TRUE(recorder.WaitFor("connect"));
  EXPECT_EQ(recorder.events().front(), "connect 0");

  // Bytes of every value, in pieces, then a body larger than the windows
  // the first packets allow.
  std::string sent;
  for (int i = 0; i < 256; ++i)
    sent.push_back(static_cast<char>(i));
  sent += Pattern(3 * 1024 * 1024);
  ASSERT_TRUE(request.SendRequest(sent.data(), 256, false));
  ASSERT_TRUE(recorder.WaitForData(256));
  ASSERT_TRUE(request.SendRequest(sent.data() + 256, sent.size() - 256, true));
  ASSERT_TRUE(recorder.WaitFor("finish"));
  EXPECT_EQ(recorder.data(), sent);
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"connect 0", "finish 0"}));

  const DrelkStats stats = request.GetDrelkStates();
  EXPECT_EQ(stats.stream_bytes_received, sent.size());
  EXPECT_GT(stats.packets_sent, 0u);
  EXPECT_GT(stats.packets_received, 0u);
  EXPECT_GT(stats.bytes_sent, sent.size());
  EXPECT_GT(stats.bytes_received, sent.size());
  EXPECT_GT(stats.ttfb_ms, 0u);
  EXPECT_GE(stats.complete_ms, stats.ttfb_ms);
  EXPECT_FALSE(stats.is_0rtt);

  request.CloseConnection();
  EXPECT_EQ(recorder.events().size(), 2u) << "no callback after the close";
}

// The counters are read from another thread while the event thread counts
// (ThreadSanitizer checks that the two never race): every figure only grows,
// and the last read equals what arrived. Without collecting, all stay 0.
TEST_F(PelornTest, StatsReadWhileTheTransferRuns) {
  QuicEchoPeer peer(PeerOptions(QuicEchoPeer::Behaviour::kEcho));
  for (const bool collect : {true, false}) {
    SCOPED_TRACE(collect ? "collecting" : "not collecting");
    Recorder recorder;
    DrelkConfig config = RawConfig();
    config.collect_stats = collect;
    DrelkQuicRequest request(&recorder, config);
    request.Connect("localhost", "127.0.0.1", peer.port(), 0);
    ASSERT_TRUE(recorder.WaitFor("connect"));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      DrelkStats last;
      while (!done.load()) {
        const DrelkStats now = request.GetDrelkStates();
        EXPECT_GE(now.packets_received, last.packets_received);
        EXPECT_GE(now.bytes_received, last.bytes_received);
        EXPECT_GE(now.packets_sent, last.packets_sent);
        EXPECT_GE(now.stream_bytes_received, last.stream_bytes_received);
        last = now;
        ++reads;
      }
    });
    const std::string sent = Pattern(2 * 1024 * 1024);
    ASSERT_TRUE(request.SendRequest(sent.data(), sent.size(), true));
    const bool finished = recorder.WaitFor("finish");
    done = true;
    reader.join();
    ASSERT_TRUE(finished);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(recorder.data(), sent);
    const DrelkStats stats = request.GetDrelkStates();
    if (collect) {
      EXPECT_EQ(stats.stream_bytes_received, sent.size());
      // Every datagram counts once, whatever the batches it came in.
      EXPECT_GT(stats.packets_received, sent.size() / 65527);
      EXPECT_GT(stats.bytes_received, sent.size());
      EXPECT_GT(stats.ttfb_ms, 0u);
      EXPECT_GE(stats.complete_ms, stats.ttfb_ms);
    } else {
      EXPECT_EQ(stats.packets_received, 0u);
      EXPECT_EQ(stats.bytes_received, 0u);
      EXPECT_EQ(stats.packets_sent, 0u);
      EXPECT_EQ(stats.stream_bytes_received, 0u);
      EXPECT_EQ(stats.ttfb_ms, 0u);
    }
    request.CloseConnection();
  }
}

// Bytes that arrive soon after a hand-off are gathered for a moment, then
// handed over even when nothing else comes: in a conversation of small
// messages, each sent once the echo of the one before has arrived, every
// echo comes within that moment of the previous hand-off. Left for the next
// wake-up of the connection instead (the stack's acknowledgement timer, 25
// ms), each round trip would take that long.
TEST_F(PelornTest, AnEchoThatFollowsCloselyIsNotLeftForTheNextWakeUp) {
  QuicEchoPeer peer(PeerOptions(QuicEchoPeer::Behaviour::kEcho));
  Recorder recorder;
  DrelkQuicRequest request(&recorder, RawConfig());
  request.Connect("localhost", "127.0.0.1", peer.port(), 0);
  ASSERT_TRUE(recorder.WaitFor("connect"));
  constexpr int kTrips = 25;
  std::vector<double> trip_ms;
  for (int i = 0; i < kTrips; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(request.SendRequest("ping", 4, false));
    ASSERT_TRUE(recorder.WaitForData(4 * static_cast<size_t>(i + 1)))
        << "echo " << i;
    trip_ms.push_back(std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count());
  }
  EXPECT_EQ(recorder.data().size(), 4u * kTrips);
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connect 0"}))
      << "the stream stays open";
  // The median, so that a few trips slowed by a busy machine do not count.
  // Left for the acknowledgement timer, no trip could be shorter than it;
  // the bound stays below it with room for a loaded machine, far above the
  // gathering moment.
  std::sort(trip_ms.begin(), trip_ms.end());
  EXPECT_LT(trip_ms[kTrips / 2], 20.0);
  request.CloseConnection();
}

TEST_F(PelornTest, ConnectsAgainAfterClose) {
  QuicEchoPeer peer(PeerOptions(QuicEchoPeer::Behaviour::kEcho));
  DrelkQuicRequest request(nullptr, RawConfig());
  for (int round = 0; round < 2; ++round) {
    Recorder recorder;
    request.SetDelegate(&recorder);
    request.Connect("localhost", "127.0.0.1", peer.port(), 0);
    ASSERT_TRUE(recorder.WaitFor("connect"));
    ASSERT_TRUE(request.SendRequest("ping", 4, true));
    ASSERT_TRUE(recorder.WaitFor("finish"));
    EXPECT_EQ(recorder.data(), "ping");
    request.SetDelegate(nullptr);
    request.CloseConnection();
  }
  EXPECT_EQ(peer.handshakes(), 2);
}

// A UDP socket that takes packets and never answers.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentSocket() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int ClosedUdpPort() {
  SilentSocket socket;
  return socket.port();  // closed again when `socket` goes
}

struct CloseCase {
  const char* name;
  // How the server is reached: "closed", "silent", or a peer behaviour.
  const char* server;
  const char* cert;
  const char* alpn;
  std::vector<std::string> events;  // callbacks in order
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class PelornCloseTest : public PelornTest,
                        public ::testing::WithParamInterface<CloseCase> {};

TEST_P(PelornCloseTest, EndsWithTheDocumentedCodes) {
  const CloseCase& c = GetParam();
  std::unique_ptr<QuicEchoPeer> peer;
  std::unique_ptr<SilentSocket> silent;
  int port = 0;
  const std::string server = c.server;
  if (server == "closed") {
    port = ClosedUdpPort();
  } else if (server == "silent") {
    silent = std::make_unique<SilentSocket>();
    port = silent->port();
  } else {
    QuicEchoPeer::Behaviour behaviour =
        server == "close"   ? QuicEchoPeer::Behaviour::kCloseAfterHandshake
        : server == "reset" ? QuicEchoPeer::Behaviour::kResetStream
                            : QuicEchoPeer::Behaviour::kEcho;
    peer =
        std::make_unique<QuicEchoPeer>(PeerOptions(behaviour, c.cert, c.alpn));
    port = peer->port();
  }
  Recorder recorder;
  DrelkConfig config = RawConfig();
  // Short only where the time-out is the case: a loaded machine may take
  // longer for a real handshake.
  config.handshake_timeout_ms = server == "silent" ? 500 : 10000;
  DrelkQuicRequest request(&recorder, config);
  request.Connect("localhost", "127.0.0.1", port, 0);
  ASSERT_TRUE(recorder.WaitFor("connect", "close"));
  if (server == "reset" && recorder.events().front() == "connect 0") {
    ASSERT_TRUE(request.SendRequest("x", 1, false));
    ASSERT_TRUE(recorder.WaitFor("finish"));
    request.CloseConnection();
  } else {
    ASSERT_TRUE(recorder.WaitFor("close"));
  }
  EXPECT_EQ(recorder.events(), c.events) << recorder.detail();
  if (c.events.back().rfind("close", 0) == 0) {
    EXPECT_FALSE(recorder.detail().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    PelornCloseTest,
    ::testing::Values(
        CloseCase{"ClosedPort", "closed", "good", kAlpn, {"close 3"}},
        CloseCase{"Silent", "silent", "good", kAlpn, {"close 2"}},
        CloseCase{"OtherName", "echo", "other", kAlpn, {"close 1"}},
        CloseCase{"NoCommonAlpn", "echo", "good", "other-alpn", {"close 1"}},
        CloseCase{"ErrorAfterHandshake",
                  "close",
                  "good",
                  kAlpn,
                  {"connect 0", "close 4"}},
        CloseCase{"StreamReset",
                  "reset",
                  "good",
                  kAlpn,
                  {"connect 0", "finish 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A delegate that is slow in every callback, so that the detach meets
// callbacks in flight.
class SlowRecorder : public DrelkRequestDelegate {
 public:
  void OnConnect(int) override { connected_ = true; }
  void OnDataRecv(const char*, int) override {
    if (detached_.load())
      late_.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    calls_.fetch_add(1);
  }
  std::atomic<bool> connected_{false};
  std::atomic<bool> detached_{false};
  std::atomic<int> late_{0};
  std::atomic<int> calls_{0};
};

TEST_F(PelornTest, NoCallbackAfterSetDelegateNullReturns) {
  QuicEchoPeer peer(PeerOptions(QuicEchoPeer::Behaviour::kEcho));
  SlowRecorder recorder;
  auto request = std::make_unique<DrelkQuicRequest>(&recorder, RawConfig());
  request->Connect("localhost", "127.0.0.1", peer.port(), 0);
  ASSERT_TRUE(WaitUntil([&] { return recorder.connected_.load(); }, 5000));
  const std::string body = Pattern(2 * 1024 * 1024);
  ASSERT_TRUE(request->SendRequest(body.data(), body.size(), true));
  ASSERT_TRUE(WaitUntil([&] { return recorder.calls_ >= 5; }, 5000));
  request->SetDelegate(nullptr);
  recorder.detached_ = true;
  // The rest of the echo and its end arrive with no delegate to hear them;
  // ending the request then joins its thread, so that no callback can be
  // still on its way when the count is read.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const DrelkStats stats = request->GetDrelkStates();
        return stats.stream_bytes_received >= body.size() &&
               stats.complete_ms != 0;
      },
      15000))
      << request->GetDrelkStates().stream_bytes_received << " bytes echoed";
  request.reset();
  EXPECT_EQ(recorder.late_.load(), 0);
  EXPECT_GT(recorder.calls_.load(), 0);
}

TEST_F(PelornTest, Http3RequestFieldsFollowTheHttp3Rules) {
  // A server that refuses malformed requests, as RFC 9114 asks.
  QuicEchoPeer peer(PeerOptions(QuicEchoPeer::Behaviour::kHttp3, "good", "h3"));
  Recorder recorder;
  DrelkQuicRequest request(&recorder, DrelkConfig());
  request.Connect("localhost", "127.0.0.1", peer.port(), 0);
  ASSERT_TRUE(recorder.WaitFor("connect", "close"));
  ASSERT_EQ(recorder.events().front(), "connect 0") << recorder.detail();
  // The fields as the HTTP/1.1 side writes them.
  request.AddHeaders(":method", "POST", true);
  request.AddHeaders(":path", "/submit?", true);
  request.AddHeaders("Host", "localhost:8443", true);
  request.AddHeaders("Accept", "*/*", true);
  request.AddHeaders("Connection", "keep-alive", true);
  request.AddHeaders("Keep-Alive", "timeout=5", true);
  request.AddHeaders("Proxy-Connection", "keep-alive", true);
  request.AddHeaders("Transfer-Encoding", "chunked", true);
  request.AddHeaders("Upgrade", "websocket", true);
  request.AddHeaders("X-Upper-Case", "Value", true);
  request.AddHeaders("Content-Length", "4", true);
  ASSERT_TRUE(request.SendRequest("body", 4, true));
  ASSERT_TRUE(recorder.WaitFor("finish", "close"));
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"connect 0", "finish 0"}))
      << recorder.detail();
  const std::string data = recorder.data();
  EXPECT_EQ(data.rfind("HTTP/1.1 200 \r\n", 0), 0u) << data;
  EXPECT_EQ(data.substr(data.find("\r\n\r\n") + 4),
            ":method\n:scheme\n:authority\n:path\naccept\nx-upper-case\n"
            "content-length\n");
}

TEST_F(PelornTest, InterimResponsesAreDropped) {
  QuicEchoPeer peer(PeerOptions(QuicEchoPeer::Behaviour::kHttp3, "good", "h3"));
  Recorder recorder;
  DrelkQuicRequest request(&recorder, DrelkConfig());
  request.Connect("localhost", "127.0.0.1", peer.port(), 0);
  ASSERT_TRUE(recorder.WaitFor("connect", "close"));
  request.AddHeaders(":method", "GET", true);
  request.AddHeaders(":path", "/interim", true);
  request.AddHeaders("Host", "localhost", true);
  ASSERT_TRUE(request.SendRequest(nullptr, 0, true));
  ASSERT_TRUE(recorder.WaitFor("finish", "close"));
  EXPECT_EQ(recorder.data(),
            "HTTP/1.1 200 \r\ncontent-length: 33\r\n\r\n"
            ":method\n:scheme\n:authority\n:path\n");
}

TEST_F(PelornTest, LogFileTakesTheLibrarysLines) {
  const std::string path = *dir_ + "/pelorn.log";
  SetPelornLog(path, 0, 1);
  {
    Recorder recorder;
    DrelkQuicRequest request(&recorder, RawConfig());
    request.Connect("localhost", "not-an-ip", 443, 0);
    ASSERT_TRUE(recorder.WaitFor("close 3"));
  }
  SetPelornLog("", 0, 1);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("not an IP address: not-an-ip"), std::string::npos)
      << text;
}

// HTTP/3 mode against Caddy, which proxies to the HTTP peer.
class PelornHttp3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::filesystem::temp_directory_path() /
                           ("pelorn_h3_" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    // Shared by the cases of the test program when it runs under CTest.
    http_peer_ = base::net::test::TestPeer::SharedOrOwn("http").release();
    caddy_ = test::CaddyPeer::SharedOrOwn("caddy", *dir_ + "/caddy",
                                          http_peer_->port(), 0)
                 .release();
    ASSERT_TRUE(caddy_->ready());
    ASSERT_TRUE(base::net::AddTrustedCaFile(caddy_->root_ca()));
    ASSERT_TRUE(caddy_->PutFile("big.bin", Pattern(10 * 1024 * 1024)));
  }
  static void TearDownTestSuite() {
    delete caddy_;
    delete http_peer_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    request_ = std::make_unique<DrelkQuicRequest>(&recorder_, DrelkConfig());
    request_->Connect("localhost", "127.0.0.1", caddy_->port(), 0);
    ASSERT_TRUE(recorder_.WaitFor("connect", "close"));
    ASSERT_EQ(recorder_.events().front(), "connect 0") << recorder_.detail();
  }

  // Sends one request with fields as the HTTP/1.1 side writes them and
  // waits for the end of its response; returns the bytes delivered for it.
  std::string Exchange(const std::string& method,
                       const std::string& path,
                       const std::string& body = "") {
    const size_t before = recorder_.data().size();
    const size_t finishes = Count("finish");
    request_->AddHeaders(":method", method, true);
    request_->AddHeaders(":path", path, true);
    request_->AddHeaders("Host", "localhost:" + std::to_string(caddy_->port()),
                         true);
    request_->AddHeaders("Accept", "*/*", true);
    request_->AddHeaders("Connection", "keep-alive", true);
    request_->AddHeaders("Keep-Alive", "timeout=5", true);
    request_->AddHeaders("X-Upper-Case", "Value", true);
    if (!body.empty())
      request_->AddHeaders("Content-Length", std::to_string(body.size()), true);
    EXPECT_TRUE(request_->SendRequest(body.data(), body.size(), true));
    WaitForCount("finish", finishes + 1);
    return recorder_.data().substr(before);
  }

  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& event : recorder_.events())
      n += event.rfind(prefix, 0) == 0;
    return n;
  }
  void WaitForCount(const std::string& prefix, size_t count) {
    WaitUntil([&] { return Count(prefix) >= count; }, 15000);
    ASSERT_GE(Count(prefix), count);
  }

  static std::string Body(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
  }

  static std::string* dir_;
  static base::net::test::TestPeer* http_peer_;
  static test::CaddyPeer* caddy_;
  Recorder recorder_;
  std::unique_ptr<DrelkQuicRequest> request_;
};

std::string* PelornHttp3Test::dir_ = nullptr;
base::net::test::TestPeer* PelornHttp3Test::http_peer_ = nullptr;
test::CaddyPeer* PelornHttp3Test::caddy_ = nullptr;

TEST_F(PelornHttp3Test, FieldsOfTheHttp1SideMakeAValidRequest) {
  // Upper-case names and connection-specific fields as the HTTP/1.1 side
  // writes them: a conforming server refuses such a request unless they are
  // mended.
  const std::string response = Exchange("GET", "/hello?");
  EXPECT_EQ(response.rfind("HTTP/1.1 200 \r\n", 0), 0u) << response;
  EXPECT_EQ(Body(response), "hello");
  EXPECT_EQ(recorder_.events().back(), "finish 0");
}

TEST_F(PelornHttp3Test, PostBodyAndASecondRequestOnTheSameConnection) {
  const std::string first = Exchange("POST", "/echo?", "posted bytes");
  EXPECT_EQ(Body(first), "posted bytes");
  EXPECT_NE(first.find("x-method: POST\r\n"), std::string::npos) << first;
  const std::string second = Exchange("GET", "/hello?");
  EXPECT_EQ(second.rfind("HTTP/1.1 200 \r\n", 0), 0u) << second;
  EXPECT_EQ(Body(second), "hello");
  EXPECT_EQ(recorder_.events(),
            (std::vector<std::string>{"connect 0", "finish 0", "finish 0"}));
}

TEST_F(PelornHttp3Test, TenMegabyteBodyArrivesWhole) {
  const std::string response = Exchange("GET", "/file/big.bin");
  EXPECT_NE(response.find("content-length: 10485760\r\n"), std::string::npos);
  EXPECT_TRUE(Body(response) == Pattern(10 * 1024 * 1024))
      << "body of " << Body(response).size() << " bytes differs";
}

// While paused, the library takes no more than the windows it gave the
// server, delivers nothing, and delivers everything once resumed, the end
// behind the bytes.
TEST_F(PelornHttp3Test, PausedReceivingHoldsTheServerToItsWindow) {
  Recorder recorder;
  DrelkConfig config;
  config.collect_stats = true;
  DrelkQuicRequest request(&recorder, config);
  request.Connect("localhost", "127.0.0.1", caddy_->port(), 0);
  ASSERT_TRUE(recorder.WaitFor("connect", "close"));
  ASSERT_EQ(recorder.events().front(), "connect 0") << recorder.detail();
  request.SetReceivePaused(true);
  request.AddHeaders(":method", "GET", true);
  request.AddHeaders(":path", "/file/big.bin", true);
  request.AddHeaders("Host", "localhost:" + std::to_string(caddy_->port()),
                     true);
  ASSERT_TRUE(request.SendRequest(nullptr, 0, true));
  // The first stream window is 8 MiB, less than the body: the server stops
  // once it has filled it.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return request.GetDrelkStates().stream_bytes_received >= 8u << 20;
      },
      15000))
      << request.GetDrelkStates().stream_bytes_received;
  EXPECT_TRUE(recorder.data().empty());
  EXPECT_EQ(recorder.events().size(), 1u);
  EXPECT_LE(request.GetDrelkStates().stream_bytes_received, 9u << 20);
  request.SetReceivePaused(false);
  ASSERT_TRUE(recorder.WaitFor("finish"));
  EXPECT_TRUE(Body(recorder.data()) == Pattern(10 * 1024 * 1024))
      << "body of " << Body(recorder.data()).size() << " bytes differs";
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"connect 0", "finish 0"}));
}

// Stands between the library and Caddy's UDP port and forwards datagrams
// both ways, unless told to drop them: all of one direction, or a share of
// both; each one after `delay_ms`, when set before the first.
class UdpRelay {
 public:
  explicit UdpRelay(int server_port) {
    front_ = Bound(0);
    back_ = Bound(0);
    sockaddr_in server = Loopback(server_port);
    connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(front_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  std::atomic<bool> drop_to_server{false};
  std::atomic<bool> drop_to_client{false};
  std::atomic<int> loss_percent{0};
  std::atomic<int> delay_ms{0};

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_client;
    std::vector<char> bytes;
  };
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  static int Bound(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return fd;
  }
  bool Lost() {
    return static_cast<int>(random_() % 100) < loss_percent.load();
  }
  void Run() {
    std::vector<char> buffer(65536);
    sockaddr_in client{};
    bool have_client = false;
    std::deque<Held> held;
    const auto forward = [&](bool to_client, const char* data, size_t n) {
      if (to_client) {
        sendto(front_, data, n, 0, reinterpret_cast<sockaddr*>(&client),
               sizeof(client));
      } else {
        send(back_, data, n, 0);
      }
    };
    const auto pass = [&](bool to_client, ssize_t n) {
      const int delay = delay_ms.load();
      if (delay <= 0) {
        forward(to_client, buffer.data(), static_cast<size_t>(n));
        return;
      }
      held.push_back(Held{
          std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
          to_client, std::vector<char>(buffer.data(), buffer.data() + n)});
    };
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        forward(held.front().to_client, held.front().bytes.data(),
                held.front().bytes.size());
        held.pop_front();
      }
      int wait_ms = 50;
      if (!held.empty()) {
        wait_ms = static_cast<int>(std::min<int64_t>(
            wait_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                         held.front().due - now)
                             .count() +
                         1));
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, wait_ms) <= 0)
        continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t n = recvfrom(front_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) {
          client = from;
          have_client = true;
          if (!drop_to_server && !Lost())
            pass(false, n);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = recv(back_, buffer.data(), buffer.size(), 0);
        if (n > 0 && have_client && !drop_to_client && !Lost())
          pass(true, n);
      }
    }
  }

  int front_ = -1;
  int back_ = -1;
  std::atomic<bool> stop_{false};
  std::minstd_rand random_{20240601};
  std::thread thread_;
};

class PelornPathTest : public PelornHttp3Test {
 protected:
  // Each way's delay of the relay.
  virtual int DelayMs() const { return 0; }
  void SetUp() override {
    relay_ = std::make_unique<UdpRelay>(caddy_->port());
    relay_->delay_ms = DelayMs();
    request_ = std::make_unique<DrelkQuicRequest>(&recorder_, DrelkConfig());
    request_->Connect("localhost", "127.0.0.1", relay_->port(), 0);
    ASSERT_TRUE(recorder_.WaitFor("connect", "close"));
    ASSERT_EQ(recorder_.events().front(), "connect 0") << recorder_.detail();
  }
  void TearDown() override {
    request_.reset();
    relay_.reset();
  }

  // A request whose response cannot come: sent, and nothing more.
  void SendGet(const std::string& path) {
    request_->AddHeaders(":method", "GET", true);
    request_->AddHeaders(":path", path, true);
    request_->AddHeaders("Host", "localhost:" + std::to_string(caddy_->port()),
                         true);
    ASSERT_TRUE(request_->SendRequest(nullptr, 0, true));
  }

  std::unique_ptr<UdpRelay> relay_;
};

// A path that dies under an established connection, either half of it
// (true: the way back), ends the connection within seconds, not after the
// idle time-out of minutes.
class PelornDeadPathTest : public PelornPathTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(PelornDeadPathTest, EndsTheConnectionAsPathLost) {
  EXPECT_EQ(Body(Exchange("GET", "/hello?")), "hello");
  (GetParam() ? relay_->drop_to_client : relay_->drop_to_server) = true;
  const auto start = std::chrono::steady_clock::now();
  SendGet("/hello?");
  ASSERT_TRUE(recorder_.WaitFor("close"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  const std::vector<std::string> events = recorder_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "close " + std::to_string(kClosePathLost))
      << recorder_.detail();
  EXPECT_EQ(events[events.size() - 2],
            "finish " + std::to_string(kStreamConnectionClosing));
}

// Over a long round trip the probe time-outs add up to seconds, well after
// the shortest time a path counts as lost: the connection waits for them
// without spinning on its timers meanwhile.
class PelornSlowPathTest : public PelornPathTest {
 protected:
  int DelayMs() const override { return 150; }
};

TEST_F(PelornSlowPathTest, WaitsForTheProbesWithoutSpinning) {
  EXPECT_EQ(Body(Exchange("GET", "/hello?")), "hello");
  relay_->drop_to_client = true;
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) +
           std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = std::chrono::steady_clock::now();
  const auto cpu_start = cpu();
  SendGet("/hello?");
  // Probe time-outs grow with a loaded machine's round trips.
  ASSERT_TRUE(recorder_.WaitFor("close", "", std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - start;
  const auto used = cpu() - cpu_start;
  EXPECT_EQ(recorder_.events().back(),
            "close " + std::to_string(kClosePathLost))
      << recorder_.detail();
  // Three doubling probe time-outs of a 300 ms round trip.
  EXPECT_GT(took, std::chrono::milliseconds(1500));
  EXPECT_LT(used, took / 4)
      << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
      << " ms of processor time in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
}

INSTANTIATE_TEST_SUITE_P(Half,
                         PelornDeadPathTest,
                         ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WayBack"
                                                         : "WayOut");
                         });

// Loss on both halves is no dead path: every request is answered on the
// same connection.
TEST_F(PelornPathTest, HeavyLossBothWaysKeepsTheConnection) {
  relay_->loss_percent = 30;
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(Body(Exchange("GET", "/hello?")), "hello") << "request " << i;
  EXPECT_EQ(Body(Exchange("GET", "/stream?size=1048576")).size(), 1u << 20);
  for (const auto& event : recorder_.events())
    EXPECT_NE(event.rfind("close", 0), 0u) << recorder_.detail();
}

}  // namespace
}  // namespace pelorn
