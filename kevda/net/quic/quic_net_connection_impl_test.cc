#include "kevda/net/quic/quic_net_connection_impl.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/sock_addr.h"
#include "kevda/net/quic/quic_test_util_for_test.h"

namespace kevda::net {
namespace {

using test::Drain;
using ::test::QuicEchoPeer;
using test::RecordingConnectionDelegate;
using test::ReportJournal;
using test::RunOn;

class QuicNetConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new test::PeerCertificates(); }
  static void TearDownTestSuite() { delete certificates_; }

  // A failed assertion in SetUp keeps the test body from running, so no case goes on without
  // certificates.
  void SetUp() override { ASSERT_TRUE(certificates_->ok()); }
  void TearDown() override {
    // The destructor resets the wrapper and closes the request, so it runs on the connection's
    // looper and not on the test thread.
    RunOn(looper_, [&] { connection_.reset(); });
  }

  std::unique_ptr<QuicEchoPeer> Peer(
      QuicEchoPeer::Behaviour behaviour = QuicEchoPeer::Behaviour::kEcho) {
    // The peer gets the connection's own ALPN, since a QUIC handshake needs a protocol that both
    // sides name.
    return std::make_unique<QuicEchoPeer>(
        certificates_->Options(behaviour, kQuicNetConnectionAlpn));
  }

  // Makes the connection on the looper and connects it to 127.0.0.1:`port`.
  void Connect(int port, bool report = true, bool report_switch = true) {
    auto properties = std::make_shared<base::net::NetConnectionProperties>();
    // The name the "good" certificate is made for; the address to dial is passed to Connect
    // separately.
    properties->host = "localhost";
    properties->port = port;
    properties->report_switch = report_switch;
    RunOn(looper_, [&] {
      // Must run on the looper: the constructor hands the current thread's looper to the wrapper.
      connection_ =
          QuicNetConnectionImpl::Create(properties, delegate_, report, false);
      auto address = base::net::CreateIPSockAddr("127.0.0.1", port);
      // Connect turns the address into text before it returns, so the local `address` may end with
      // the task.
      connection_->Connect(address->address());
    });
  }

  void Send(const std::string& bytes) {
    RunOn(looper_, [&] {
      connection_->Send(
          std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end()));
    });
  }

  static test::PeerCertificates* certificates_;
  std::shared_ptr<base::threading::Looper> looper_ =
      base::threading::LooperThread::Create("quic-connection-test");
  std::shared_ptr<RecordingConnectionDelegate> delegate_ =
      std::make_shared<RecordingConnectionDelegate>();
  std::shared_ptr<QuicNetConnectionImpl> connection_;
  ReportJournal reports_;
};

test::PeerCertificates* QuicNetConnectionTest::certificates_ = nullptr;

TEST_F(QuicNetConnectionTest, CarriesExactBytesBothWays) {
  auto peer = Peer();
  Connect(peer->port());
  ASSERT_TRUE(delegate_->WaitFor("connected"));
  std::string bytes;
  // Takes each byte value once, from 255 down to 0, so zero bytes and values above 127 are
  // covered.
  for (int i = 0; i < 256; ++i)
    bytes.push_back(static_cast<char>(255 - i));
  // Two sends of 10 and 246 bytes give two "sent" events, but the echo is compared as one run of
  // 256, as a stream keeps no borders between sends.
  Send(bytes.substr(0, 10));
  Send(bytes.substr(10));
  ASSERT_TRUE(delegate_->WaitForData(bytes.size()));
  EXPECT_EQ(delegate_->data(), bytes);
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"connected", "sent 10", "sent 246"}));
  EXPECT_TRUE(reports_.Of("kevda_quic_stream_error").empty());
}

TEST_F(QuicNetConnectionTest, StatisticsOnlyAtDisconnectWithBothSwitchesOn) {
  struct Case {
    bool report;
    bool report_switch;
    size_t statistics;
  };
  for (const Case& c : {Case{true, true, 1}, Case{true, false, 0},
                        Case{false, true, 0}, Case{false, false, 0}}) {
    // Journals share one static list and one hook. A new one empties the list for this round; its
    // destructor removes the hook, so after the loop the fixture's reports_ records nothing more.
    ReportJournal reports;
    // A fresh delegate, or WaitFor would be satisfied by the "connected" of the round before.
    delegate_ = std::make_shared<RecordingConnectionDelegate>();
    auto peer = Peer();
    Connect(peer->port(), c.report, c.report_switch);
    ASSERT_TRUE(delegate_->WaitFor("connected"));
    Send("ping");
    ASSERT_TRUE(delegate_->WaitForData(4));
    // The counters are reported by Disconnect alone, so a finished exchange has produced none yet.
    EXPECT_TRUE(reports.Of("kevda_quic_statistic").empty());
    RunOn(looper_, [&] { connection_->Disconnect(); });
    const auto statistics = reports.Of("kevda_quic_statistic");
    ASSERT_EQ(statistics.size(), c.statistics)
        << c.report << " " << c.report_switch;
    if (c.statistics) {
      const auto& p = statistics[0].params;
      EXPECT_EQ(p.at("MV501"), "1");  // the state before the reset
      EXPECT_EQ(p.at("MV502"), "0");
      EXPECT_NE(p.at("MV503"), "0");  // first byte came
      EXPECT_NE(p.at("MV506"), "0");  // packets sent
      EXPECT_NE(p.at("MV511"), "0");  // packets received
      // The four bytes of the echoed "ping".
      EXPECT_EQ(p.at("MV513"), "4");  // stream bytes received
      EXPECT_EQ(p.at("MV514"), "0");
      EXPECT_EQ(p.at("MV515"), "localhost");
      // Fails when a parameter is added to or dropped from the event.
      EXPECT_EQ(p.size(), 15u);
    }
    EXPECT_EQ(delegate_->events().back(), "disconnected 0 0");
    // Closes this round's connection on its looper before the round's peer and journal go out of
    // scope.
    RunOn(looper_, [&] { connection_.reset(); });
  }
}

TEST_F(QuicNetConnectionTest, SendAfterDisconnectIsRefused) {
  auto peer = Peer();
  Connect(peer->port());
  ASSERT_TRUE(delegate_->WaitFor("connected"));
  RunOn(looper_, [&] { connection_->Disconnect(); });
  EXPECT_EQ(connection_->GetState(), kDisconnected);
  // The state check in Send turns this away, so no "sent 10" follows the disconnect.
  Send("0123456789");
  Drain(looper_);
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"connected", "disconnected 0 0"}));
}

TEST_F(QuicNetConnectionTest, CloseAfterEstablishmentReportsConnectError) {
  auto peer = Peer(QuicEchoPeer::Behaviour::kCloseAfterHandshake);
  Connect(peer->port());
  ASSERT_TRUE(delegate_->WaitFor("disconnected"));
  Drain(looper_);
  // The close came after kConnected, so error 4 reaches the delegate as -403 with 4 as the detail;
  // MV504 below holds that former state.
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"connected", "disconnected -403 4"}));
  const auto errors = reports_.Of("kevda_quic_connect_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("MV501"), "localhost");
  EXPECT_EQ(errors[0].params.at("MV502"), "4");
  EXPECT_NE(errors[0].params.at("MV503").find("test close"), std::string::npos);
  EXPECT_EQ(errors[0].params.at("MV504"), "1");
}

TEST_F(QuicNetConnectionTest, FailedHandshakeIsACloseNotAConnection) {
  // The peer's certificate names another host.
  auto other = std::make_unique<QuicEchoPeer>(certificates_->Options(
      QuicEchoPeer::Behaviour::kEcho, kQuicNetConnectionAlpn, "other"));
  // The certificate's CA is trusted, so the name is what fails: it is made for other.test while
  // the connection asks for localhost.
  Connect(other->port());
  ASSERT_TRUE(delegate_->WaitFor("disconnected"));
  Drain(looper_);
  // No "connected" comes before the close. The state was still kConnecting, hence -298 here and
  // "0" in MV504.
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"disconnected -298 1"}));
  const auto errors = reports_.Of("kevda_quic_connect_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("MV504"), "0");
}

TEST_F(QuicNetConnectionTest, FailingConnectCodeIsHandledAsAClose) {
  // Nothing answers on this port, so the handshake stays open and the connection is still
  // connecting when the callback below comes.
  test::SilentUdpSocket silent;
  Connect(silent.port());
  // The library's callback, made from another thread, through a wrapper
  // that points at the connecting connection.
  auto wrapper = std::make_shared<QuicDelegateWrapper>(looper_);
  RunOn(looper_, [&] { wrapper->connection_ = connection_.get(); });
  // A non-zero connect code ends in HandleDisconnect and not in HandleConnected. The call is made
  // on the test thread, and Drain waits for the looper to handle it.
  wrapper->OnConnect(1);
  Drain(looper_);
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"disconnected -298 1"}));
  EXPECT_EQ(connection_->GetState(), kDisconnected);
  const auto errors = reports_.Of("kevda_quic_connect_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("MV504"), "0");
}

TEST_F(QuicNetConnectionTest, StreamErrorReportsAndClosesOnce) {
  auto peer = Peer(QuicEchoPeer::Behaviour::kResetStream);
  Connect(peer->port());
  ASSERT_TRUE(delegate_->WaitFor("connected"));
  Send("x");
  ASSERT_TRUE(delegate_->WaitFor("disconnected"));
  Drain(looper_);
  const auto stream_errors = reports_.Of("kevda_quic_stream_error");
  ASSERT_EQ(stream_errors.size(), 1u);
  EXPECT_EQ(stream_errors[0].params.at("MV501"), "2");
  EXPECT_EQ(stream_errors[0].params.at("MV503"), "localhost");
  // One reset gives two events: the stream error at once, then this one from the queued close,
  // whose fixed detail text shows which path it took.
  const auto errors = reports_.Of("kevda_quic_connect_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("MV503"), "send stream request failed");
  EXPECT_EQ(
      delegate_->events(),
      (std::vector<std::string>{"connected", "sent 1", "disconnected -403 2"}));
}

TEST_F(QuicNetConnectionTest,
       QueuedStreamErrorCloseAfterLibraryCloseIsDropped) {
  auto peer = Peer();
  Connect(peer->port());
  ASSERT_TRUE(delegate_->WaitFor("connected"));
  RunOn(looper_, [&] {
    // The stream error queues its close; the library's close comes first.
    connection_->HandleRequestFinish(2);
    connection_->HandleDisconnect(5, "closed by the library");
  });
  Drain(looper_);
  EXPECT_EQ(delegate_->events(),
            (std::vector<std::string>{"connected", "disconnected -403 5"}));
  // The dropped close returns before the reporting step, so it adds no second event.
  EXPECT_EQ(reports_.Of("kevda_quic_connect_error").size(), 1u);
}

}  // namespace
}  // namespace kevda::net
