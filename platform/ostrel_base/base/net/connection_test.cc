/*
 * Runs connections on a looper thread against peers on the loopback interface and checks what
 * their delegate is told. A Recorder turns delegate calls into short strings, so a test can
 * compare the whole sequence, order included, while received bytes are gathered apart. The test
 * thread sends, waits with WaitUntil for an event or some bytes, and then reads copies taken under
 * the Recorder's mutex. The Recorder has to outlive the connection that reports to it.
 */
#include "base/net/connection.h"

#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/resolver.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "util/file/temp_dir_for_test.h"

namespace base::net {
namespace {

using threading::Looper;
using threading::LooperThread;
using threading::test::WaitUntil;

// Records every call, with the looper thread it came on.
class Recorder : public ConnectionDelegate {
 public:
  explicit Recorder(std::shared_ptr<Looper> looper)
      : looper_(std::move(looper)) {}

  void OnConnected(const std::shared_ptr<Connection>&) override {
    Add("connected");
  }
  void OnHandshakeResult(const std::shared_ptr<Connection>&,
                         int32_t result) override {
    Add("handshake " + std::to_string(result));
  }
  void OnDataReceived(const std::shared_ptr<Connection>&,
                      const char* data,
                      size_t length) override {
    // Kept out of events_, because the number of calls depends on how TCP splits the stream and
    // would make the sequences vary.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, length);
  }
  void OnDisconnected(const std::shared_ptr<Connection>&,
                      ConnectionErrCode code,
                      int32_t detail) override {
    Add("disconnected " + std::to_string(code) + " " + std::to_string(detail));
  }
  void OnBadConnectionHint(const std::string&,
                           const std::string& ip,
                           ConnectionErrCode code,
                           int32_t) override {
    Add("hint " + ip + " " + std::to_string(code));
  }
  void OnDnsResolved(uint64_t, const std::string& ip) override {
    Add("resolved " + ip);
  }
  int32_t HandleSSLVerify(const std::shared_ptr<Connection>&,
                          int32_t code,
                          const std::string&,
                          const std::string&,
                          const std::tm&) override {
    Add("verify " + std::to_string(code));
    return 1;  // accepting is not in the delegate's power
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Matches the start of an event: "disconnected" finds "disconnected -204 111", so a test can
  // wait for the end without knowing its code.
  bool Saw(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& event : events_) {
      if (event.rfind(prefix, 0) == 0)
        return true;
    }
    return false;
  }
  // Stays set once a recorded event has come on another thread; received bytes are not checked.
  bool off_looper = false;

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!looper_->IsCurrent())
      off_looper = true;
    events_.push_back(std::move(event));
  }

  std::shared_ptr<Looper> looper_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string received_;
};

// Answers inside Resolve itself with no address and the error 5, which comes back as the detail of
// OnDisconnected.
class FailingResolver : public HostResolver {
 public:
  void Resolve(const std::string&, int32_t, Callback callback) override {
    callback({}, 5);
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  // One peer serves the whole suite, while looper_ below is made anew for each test.
  static void SetUpTestSuite() { peer_ = new test::TestPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_GT(peer_->port(), 0); }

  NetConnectionProperties Properties(const std::string& host, int port) {
    NetConnectionProperties properties;
    properties.host = host;
    properties.port = port;
    return properties;
  }

  std::shared_ptr<Looper> looper_ = LooperThread::Create("connection-test");
  static test::TestPeer* peer_;
};

test::TestPeer* ConnectionTest::peer_ = nullptr;

TEST_F(ConnectionTest, CarriesBytesBothWaysOnItsLooper) {
  // Declared before the connection and so destroyed after it: the connection's destructor detaches
  // the delegate while the recorder still exists.
  Recorder recorder(looper_);
  auto connection = CreateConnection(
      1, &recorder, Properties("127.0.0.1", peer_->port()), looper_);
  ASSERT_TRUE(connection->Connect());
  // The state has left kNew, so a second start is refused even while the first is under way.
  EXPECT_FALSE(connection->Connect());
  // Sent before the connection is up: goes out once it is.
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_TRUE(connection->Send(request.data(), request.size()));
  ASSERT_TRUE(WaitUntil(
      [&] { return recorder.received().find("hello") != std::string::npos; }));
  // rfind with position 0 tests just the start of the string, so the answer must begin with the
  // status line.
  EXPECT_EQ(recorder.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const Connection::Statistics statistics = connection->GetStatistics();
  EXPECT_EQ(statistics.ip, "127.0.0.1");
  EXPECT_EQ(statistics.port, peer_->port());
  EXPECT_EQ(statistics.retries, 0);

  connection->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return recorder.Saw("disconnected"); }));
  EXPECT_FALSE(connection->Send(request.data(), request.size()));
  // Lets tasks still waiting on the looper run, so a second disconnect event would be in the list
  // compared next.
  EXPECT_TRUE(threading::test::RunLooperUntilIdle(looper_));
  // An IP literal leads to no "resolved" event, and without auto_handshake there is no "handshake"
  // one.
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"connected", "disconnected 0 0"}));
  EXPECT_FALSE(recorder.off_looper);
}

TEST_F(ConnectionTest, PeerClosingEndsTheConnection) {
  Recorder recorder(looper_);
  auto connection = CreateConnection(
      1, &recorder, Properties("127.0.0.1", peer_->port()), looper_);
  ASSERT_TRUE(connection->Connect());
  const std::string request = "GET /close HTTP/1.1\r\nHost: x\r\n\r\n";
  connection->Send(request.data(), request.size());
  ASSERT_TRUE(WaitUntil([&] { return recorder.Saw("disconnected"); }));
  EXPECT_EQ(recorder.events().back(),
            "disconnected " + std::to_string(kConnectionBroken) + " 0");
  // Bytes that came before the peer closed are delivered before OnDisconnected, so no further wait
  // is needed.
  EXPECT_NE(recorder.received().find("bye"), std::string::npos);
}

TEST_F(ConnectionTest, ReportsWhyItCouldNotConnect) {
  const int closed_port = test::ClosedLoopbackPort();

  struct Case {
    const char* name;
    std::string host;
    int port;
    std::shared_ptr<HostResolver> resolver;
    // Attempts after the first. With 1 and a single address, that address is tried twice: two
    // hints, then one disconnect with the last error.
    int32_t retries;
    std::vector<std::string> events;
  } cases[] = {
      {"refused, tried again",
       "127.0.0.1",
       closed_port,
       nullptr,
       1,
       {"hint 127.0.0.1 -204", "hint 127.0.0.1 -204", "disconnected -204 111"}},
      {"name does not resolve",
       "nowhere.test",
       80,
       std::make_shared<FailingResolver>(),
       0,
       {"disconnected -103 5"}},
      {"resolved, refused",
       "loopback.test",
       closed_port,
       std::make_shared<test::LoopbackResolver>(),
       0,
       {"resolved 127.0.0.1", "hint 127.0.0.1 -204", "disconnected -204 111"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder(looper_);
    NetConnectionProperties properties = Properties(c.host, c.port);
    properties.dns_resolver = c.resolver;
    properties.max_retry_times = c.retries;
    auto connection = CreateConnection(1, &recorder, properties, looper_);
    ASSERT_TRUE(connection->Connect());
    ASSERT_TRUE(WaitUntil([&] { return recorder.Saw("disconnected"); }));
    EXPECT_EQ(recorder.events(), c.events);
  }
}

TEST_F(ConnectionTest, NoCallAfterReleaseOrTheLastReference) {
  // Both ways of letting go must silence the delegate: an explicit Release, and the destructor run
  // by dropping the last reference.
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "dropped");
    Recorder recorder(looper_);
    auto connection = CreateConnection(
        1, &recorder, Properties("127.0.0.1", peer_->port()), looper_);
    ASSERT_TRUE(connection->Connect());
    // Twenty spaced pieces leave plenty still to come when the wait below ends at "piece1".
    const std::string request =
        "GET /slow?pieces=20&delay=20 HTTP/1.1\r\nHost: x\r\n\r\n";
    connection->Send(request.data(), request.size());
    ASSERT_TRUE(WaitUntil([&] {
      return recorder.received().find("piece1") != std::string::npos;
    }));
    if (release)
      connection->Release();
    else
      connection.reset();
    // Taken after the release, since more pieces may arrive between the wait and the release.
    const std::string seen = recorder.received();
    const size_t events = recorder.events().size();
    // Three pieces at the same pace, asked for afterwards on a second
    // connection of the same looper, end after the next pieces of the first
    // answer would have come: once they have, any of those would have been
    // delivered.
    Recorder witness(looper_);
    auto second = CreateConnection(
        1, &witness, Properties("127.0.0.1", peer_->port()), looper_);
    ASSERT_TRUE(second->Connect());
    const std::string pace =
        "GET /slow?pieces=3&delay=20 HTTP/1.1\r\nHost: x\r\n\r\n";
    second->Send(pace.data(), pace.size());
    // The zero-length chunk ends a chunked HTTP/1.1 body, so the second answer has arrived in
    // full.
    ASSERT_TRUE(WaitUntil([&] {
      return witness.received().find("\r\n0\r\n\r\n") != std::string::npos;
    }));
    second->Release();
    ASSERT_TRUE(threading::test::RunLooperUntilIdle(looper_));
    EXPECT_EQ(recorder.received(), seen);
    EXPECT_EQ(recorder.events().size(), events);
  }
}

TEST_F(ConnectionTest, BuilderKindUsesThePropertiesBuilder) {
  struct Builder : ConnectionBuilder {
    std::shared_ptr<NetConnection> CreateConnection(
        std::shared_ptr<NetConnectionProperties> properties,
        std::weak_ptr<NetConnection::Delegate> delegate) override {
      // Notes the type and leaves the work to the default builder, so that a real connection comes
      // about.
      seen_type = properties->type;
      return GetDefaultConnectionBuilder()->CreateConnection(properties,
                                                             delegate);
    }
    std::atomic<int32_t> seen_type{0};
  };
  auto builder = std::make_shared<Builder>();
  Recorder recorder(looper_);
  NetConnectionProperties properties = Properties("127.0.0.1", peer_->port());
  // Differs from the kBuilderConnectionType passed below: the kind argument selects the builder,
  // and the builder sees the properties' own type.
  properties.type = 6;
  properties.connection_builder = builder;
  auto connection =
      CreateConnection(kBuilderConnectionType, &recorder, properties, looper_);
  ASSERT_TRUE(connection->Connect());
  ASSERT_TRUE(WaitUntil([&] { return recorder.Saw("connected"); }));
  EXPECT_EQ(builder->seen_type, 6);
}

TEST_F(ConnectionTest, TlsVerifiesTheServer) {
  util::file::TempDirForTest dir;
  // Two authorities issue certificates for the same name and one of them gets trusted, so the
  // cases differ in the issuer, not in the host name.
  ASSERT_TRUE(test::MakeTestCertificates(dir.path(), "trusted", "server.test"));
  ASSERT_TRUE(test::MakeTestCertificates(dir.path(), "unknown", "server.test"));
  ASSERT_TRUE(AddTrustedCaFile(dir.Path("trusted_ca.pem")));
  test::TestPeer trusted({"--cert", dir.Path("trusted_cert.pem"), "--key",
                          dir.Path("trusted_key.pem")});
  test::TestPeer unknown({"--cert", dir.Path("unknown_cert.pem"), "--key",
                          dir.Path("unknown_key.pem")});
  ASSERT_GT(trusted.port(), 0);
  ASSERT_GT(unknown.port(), 0);

  struct Case {
    const char* name;
    const test::TestPeer* peer;
    std::string last_event;
  } cases[] = {
      {"trusted", &trusted, "handshake 0"},
      {"unknown CA", &unknown,
       "disconnected -301 " +
           std::to_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder(looper_);
    NetConnectionProperties properties =
        Properties("server.test", c.peer->port());
    properties.auto_handshake = true;
    // The name has to match the certificate while the socket goes to the local peer, so the
    // resolver maps it to loopback.
    properties.dns_resolver = std::make_shared<test::LoopbackResolver>();
    auto connection = CreateConnection(3, &recorder, properties, looper_);
    ASSERT_TRUE(connection->Connect());
    const std::string request =
        "GET /hello HTTP/1.1\r\nHost: server.test\r\n\r\n";
    connection->Send(request.data(), request.size());
    // Waits for either outcome, so that an unexpected refusal shows up as wrong events rather than
    // a timeout.
    ASSERT_TRUE(WaitUntil([&] {
      return recorder.Saw("disconnected") ||
             recorder.received().find("hello") != std::string::npos;
    }));
    std::vector<std::string> events = recorder.events();
    if (c.peer == &trusted) {
      // The handshake result precedes "connected": with auto_handshake the connection counts as up
      // once TLS is done.
      EXPECT_EQ(events, (std::vector<std::string>{"resolved 127.0.0.1",
                                                  "handshake 0", "connected"}));
      EXPECT_NE(recorder.received().find("hello"), std::string::npos);
    } else {
      ASSERT_GE(events.size(), 2u);
      // The recorder answered 1 to HandleSSLVerify, and the connection ends all the same.
      EXPECT_TRUE(recorder.Saw(
          "verify " +
          std::to_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)));
      EXPECT_EQ(events.back(), c.last_event);
      // The request sent before the handshake brought no answer, as queued bytes wait for a
      // connection that did not come about.
      EXPECT_TRUE(recorder.received().empty());
    }
  }
}

}  // namespace
}  // namespace base::net
