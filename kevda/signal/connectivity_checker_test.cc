// The connectivity probe in a started runtime (kevda's main looper on its own
// thread) against servers on 127.0.0.1: the QUIC echo peer, TCP servers of the
// test that answer as each case says, a UDP port nobody serves.
#include "kevda/signal/connectivity_checker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/net/quic/quic_net_connection_impl.h"
#include "kevda/signal/packet_header.h"
#include "kevda/signal/signal_test_peers_for_test.h"
#include "quic_echo/quic_echo_peer.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::signal {
namespace connectivity_checker_test {
namespace {

using base::threading::LooperThread;
using base::threading::test::ManualClock;
using base::threading::test::RunLooperUntilIdle;
using base::threading::test::RunOnMainLooper;
using base::threading::test::WaitUntil;

// A TCP server on 127.0.0.1 that accepts connections, keeps what each sent
// first and answers it with `answer` (nothing when empty).
class TcpAnswerer {
 public:
  explicit TcpAnswerer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TcpAnswerer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable())
      thread_.join();
    for (int c : clients_)
      ::close(c);
  }
  int port() const { return port_; }
  // Connections taken so far.
  int Accepted() const { return accepted_.load(); }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      ++accepted_;
      clients_.push_back(c);
      char buffer[512];
      const ssize_t n = ::recv(c, buffer, sizeof(buffer), 0);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.assign(buffer, static_cast<size_t>(n));
      }
      if (!answer_.empty())
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<int> clients_;
  std::mutex mutex_;
  std::string received_;
};

struct Result {
  uint64_t id;
  std::string ip;
  int32_t port;
  bool reachable;
  int64_t cost;
  int32_t code;
};

class Recorder : public ConnectivityChecker::Delegate {
 public:
  void OnCheckComplete(uint64_t id,
                       const std::string& ip,
                       int32_t port,
                       bool reachable,
                       int64_t cost_ms,
                       int32_t code) override {
    EXPECT_TRUE(base::IsInMainThread());
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back({id, ip, port, reachable, cost_ms, code});
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  size_t size() { return results().size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Result> results_;
};

class ConnectivityCheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new util::file::TempDirForTest();
    certs_ok_ = base::net::test::MakeTestCertificates(certs_->path(), "probe",
                                                      "127.0.0.1") &&
                base::net::AddTrustedCaFile(certs_->Path("probe_ca.pem"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(certs_ok_);
    test::StartRuntimeForTest(log_);
    // The checker lives on the main looper, as the strategy keeps it.
    ASSERT_TRUE(RunOnMainLooper(
        [&] { checker_ = std::make_shared<ConnectivityChecker>(); }));
  }
  void TearDown() override {
    EXPECT_TRUE(RunOnMainLooper([&] { checker_.reset(); }));
    Runtime::ShutdownRuntime();
  }

  std::unique_ptr<::test::QuicEchoPeer> StartQuicEcho() {
    ::test::QuicEchoPeer::Options options;
    options.alpn = kevda::net::kQuicNetConnectionAlpn;
    options.cert_file = certs_->Path("probe_cert.pem");
    options.key_file = certs_->Path("probe_key.pem");
    options.behaviour = ::test::QuicEchoPeer::Behaviour::kEcho;
    return std::make_unique<::test::QuicEchoPeer>(options);
  }

  uint64_t Check(int port, int32_t kind) {
    uint64_t id = 0;
    EXPECT_TRUE(RunOnMainLooper(
        [&] { id = checker_->Check("127.0.0.1", port, kind, &recorder_); }));
    return id;
  }

  // Runs what the main and IO loopers hold, in the order a probe's work
  // travels between them (the connection's close on the IO looper, its
  // report on the main one), twice over.
  static void SettleLoopers() {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
      ASSERT_TRUE(RunLooperUntilIdle(LooperThread::IOLooper()));
    }
    ASSERT_TRUE(RunLooperUntilIdle(LooperThread::MainLooper()));
  }

  // Waits for the one report of a probe, then for the probe to be gone and
  // what its connection still had to say to have been said, to see that no
  // second report follows.
  Result WaitOne(uint64_t ms = 15000) {
    EXPECT_TRUE(WaitUntil([&] { return recorder_.size() >= 1; }, ms));
    EXPECT_TRUE(WaitUntil([&] {
      bool idle = false;
      EXPECT_TRUE(RunOnMainLooper([&] {
        idle = ConnectivityCheckerTestPeer::Pending(*checker_) == 0;
      }));
      return idle;
    }));
    SettleLoopers();
    auto results = recorder_.results();
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? Result{} : results.front();
  }

  static util::file::TempDirForTest* certs_;
  static bool certs_ok_;
  test::LogCaptureForTest log_;
  std::shared_ptr<ConnectivityChecker> checker_;
  Recorder recorder_;
};

util::file::TempDirForTest* ConnectivityCheckerTest::certs_ = nullptr;
bool ConnectivityCheckerTest::certs_ok_ = false;

TEST_F(ConnectivityCheckerTest, TheProbeIsOneBodilessEchoFrame) {
  const std::string frame = ConnectivityChecker::PacketData("id-16-bytes-abcd");
  ASSERT_GE(frame.size(), 8u);
  auto byte = [&](size_t i) { return static_cast<uint8_t>(frame[i]); };
  EXPECT_EQ(byte(0), 0x86);
  EXPECT_EQ(byte(1), 0xBB);
  const size_t head_length = (byte(2) << 8) | byte(3);
  EXPECT_EQ(head_length, frame.size() - 8);
  EXPECT_EQ(byte(4) | byte(5) | byte(6) | byte(7), 0);  // no body
  PacketHeader head;
  ASSERT_TRUE(head.Parse(frame.substr(8)));
  EXPECT_EQ(head.cmd_type(), 0u);
  EXPECT_EQ(head.seq_no(), 0u);
  EXPECT_EQ(head.cmd(), "echo");
  EXPECT_EQ(head.msg_id(), "id-16-bytes-abcd");
  EXPECT_EQ(head.module(), "conn_access");
}

// What the server's first bytes make of a probe over TCP.
TEST_F(ConnectivityCheckerTest, TheAnswersFirstTwoBytesDecide) {
  struct Case {
    const char* name;
    std::string answer;
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"exactly the magic", std::string("\x86\xBB", 2), 0},
      {"the magic and more", std::string("\x86\xBB\x00\x01zz", 6), 0},
      {"one byte of the magic", std::string("\x86", 1), -298},
      {"another protocol", "HTTP/1.1 400 Bad Request\r\n\r\n", -298},
      {"the magic reversed", std::string("\xBB\x86", 2), -298},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.Clear();
    TcpAnswerer server(c.answer);
    ASSERT_GT(server.port(), 0);
    const uint64_t id = Check(server.port(), 3);
    ASSERT_NE(id, 0u);
    const Result r = WaitOne();
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.reachable, c.code == 0);
    EXPECT_EQ(r.port, server.port());
    EXPECT_EQ(r.ip, "127.0.0.1");
    // The server saw exactly one echo frame.
    const std::string got = server.Received();
    ASSERT_GE(got.size(), 8u);
    PacketHeader head;
    ASSERT_TRUE(head.Parse(got.substr(8)));
    EXPECT_EQ(head.cmd(), "echo");
    EXPECT_EQ(got.size(), 8 + head.bytes().size());
  }
}

TEST_F(ConnectivityCheckerTest, TheQuicEchoPeerIsReachableAndAClosedPortNot) {
  auto peer = StartQuicEcho();
  ASSERT_GT(peer->port(), 0);
  const uint64_t id = Check(peer->port(), 6);
  ASSERT_NE(id, 0u);
  Result r = WaitOne();
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.reachable);
  EXPECT_EQ(r.port, peer->port());
  EXPECT_GE(r.cost, 0);

  // The peer gone, its port is closed: the transport's own code.
  const int port = peer->port();
  peer.reset();
  recorder_.Clear();
  const uint64_t second = Check(port, 6);
  ASSERT_NE(second, 0u);
  r = WaitOne(120000);
  EXPECT_EQ(r.id, second);
  EXPECT_FALSE(r.reachable);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.code, ConnectivityChecker::kNotEchoed);
  EXPECT_NE(r.code, ConnectivityChecker::kNoAnswer);
}

TEST_F(ConnectivityCheckerTest,
       SilenceAfterConnectingIsNoAnswerAfterEightSeconds) {
  TcpAnswerer silent("");
  ASSERT_GT(silent.port(), 0);
  // The send timer runs on the loopers' clock, moved here by hand: the case
  // sees the last moment without an answer and the first with one, and
  // need not sit the eight seconds out.
  ManualClock clock;
  const uint64_t id = Check(silent.port(), 3);
  // The probe was sent in the task that set the timer.
  ASSERT_TRUE(WaitUntil([&] { return !silent.Received().empty(); }));
  SettleLoopers();
  clock.Advance(
      std::chrono::milliseconds(ConnectivityChecker::kSendTimeoutMs - 1));
  SettleLoopers();
  EXPECT_EQ(recorder_.size(), 0u);
  clock.Advance(std::chrono::milliseconds(1));
  const Result r = WaitOne(20000);
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.code, ConnectivityChecker::kNoAnswer);
  EXPECT_FALSE(r.reachable);
}

// A cancelled probe reports through the normal path, once, and never as
// reachable: the close it ends with is not an answer.
TEST_F(ConnectivityCheckerTest, CancelAllReportsEveryPendingProbeUnreachable) {
  TcpAnswerer silent_a("");
  TcpAnswerer silent_b("");
  const uint64_t a = Check(silent_a.port(), 3);
  const uint64_t b = Check(silent_b.port(), 3);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // Both connected and waiting for their answer.
  ASSERT_TRUE(WaitUntil([&] {
    return !silent_a.Received().empty() && !silent_b.Received().empty();
  }));
  ASSERT_TRUE(RunOnMainLooper([&] { checker_->CancelAll(); }));
  ASSERT_TRUE(WaitUntil([&] { return recorder_.size() >= 2; }, 5000));
  SettleLoopers();
  const auto results = recorder_.results();
  ASSERT_EQ(results.size(), 2u);
  for (const Result& r : results) {
    EXPECT_TRUE(r.id == a || r.id == b);
    EXPECT_FALSE(r.reachable);
    EXPECT_EQ(r.code, ConnectivityChecker::kClosedUnanswered);
  }
  EXPECT_NE(results[0].id, results[1].id);
  ASSERT_TRUE(RunOnMainLooper(
      [&] { EXPECT_EQ(ConnectivityCheckerTestPeer::Pending(*checker_), 0u); }));
}

// Ids name probes, not connections: one probe's id is never another's,
// even when the second probe's connection takes the first one's memory.
TEST_F(ConnectivityCheckerTest, IdsAreNeverReused) {
  TcpAnswerer server(std::string("\x86\xBB", 2));
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    recorder_.Clear();
    const uint64_t id = Check(server.port(), 3);
    ASSERT_NE(id, 0u);
    ASSERT_NE(id, ConnectivityChecker::kOffMainLooper);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
    ids.push_back(id);
    EXPECT_EQ(WaitOne().id, id);
  }
}

TEST_F(ConnectivityCheckerTest, RefusedChecksStartNothing) {
  TcpAnswerer server(std::string("\x86\xBB", 2));
  // Off the main looper.
  EXPECT_EQ(checker_->Check("127.0.0.1", server.port(), 3, &recorder_),
            ConnectivityChecker::kOffMainLooper);
  // Without a delegate.
  uint64_t id = 1;
  ASSERT_TRUE(RunOnMainLooper(
      [&] { id = checker_->Check("127.0.0.1", server.port(), 3, nullptr); }));
  EXPECT_EQ(id, 0u);
  // A probe that is let through, later, to the same server: the server takes
  // connections one at a time in the order they came, so a connection of a
  // refused check would have been taken, and read, before this one.
  const uint64_t later = Check(server.port(), 3);
  ASSERT_NE(later, 0u);
  const Result r = WaitOne();
  EXPECT_EQ(r.id, later);
  EXPECT_TRUE(r.reachable);
  // Its connection was the only one, and the report the only report.
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(recorder_.size(), 1u);
}

// A delegate that ended (its guard expired) is not called.
TEST_F(ConnectivityCheckerTest, AnEndedGuardIsNotCalled) {
  TcpAnswerer server(std::string("\x86\xBB", 2));
  auto guard = std::make_shared<int>(0);
  ASSERT_TRUE(RunOnMainLooper([&] {
    checker_->Check("127.0.0.1", server.port(), 3, &recorder_, guard);
  }));
  guard.reset();
  ASSERT_TRUE(WaitUntil([&] {
    bool idle = false;
    EXPECT_TRUE(RunOnMainLooper(
        [&] { idle = ConnectivityCheckerTestPeer::Pending(*checker_) == 0; }));
    return idle;
  }));
  EXPECT_EQ(recorder_.size(), 0u);
}

}  // namespace
}  // namespace connectivity_checker_test
}  // namespace kevda::signal
