/*
 * Checks the byte transport at three levels: as a pure error mapping, as the settings prepared for
 * each connection kind, and as a live object that is connected twice. The first two need no
 * network, so no connection is opened there. The last runs on a looper thread, because Connect
 * ties its outcome to the looper current at the call, and it dials a closed loopback port.
 */
#include "kevda/signal/pb/pb_connection.h"

#include <gtest/gtest.h>

#include <future>

#include "base/net/loopback_for_test.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "kevda/net/connection_builders.h"

namespace kevda::signal {
namespace pb_connection_test {
namespace {

TEST(PbConnectionTest, BaseErrorsTranslateToChannelCodes) {
  const struct {
    int32_t base;
    int32_t check;
    ChannelErrCode channel;
  } cases[] = {
      {-203, 0, 204}, {-103, 0, 205}, {-204, 0, 207},
      {-298, 0, 249}, {-403, 0, 211}, {-301, 20, 420},
      {-301, 0, 400}, {-1, 0, 200},   {-302, 5, 200},
  };
  // The check code counts only for -301: 400 + 20 gives 420, while -302 with check code 5 still
  // gives the general 200, as -1 does.
  for (const auto& c : cases) {
    EXPECT_EQ(TranslateConnectionError(c.base, c.check), c.channel)
        << c.base << " " << c.check;
  }
}

TEST(PbConnectionTest, QuicKindsAreMadeByTheBuilderWithoutABaseHandshake) {
  auto builder = kevda::net::ConnectionBuilder::Create(2);
  const struct {
    int32_t kind;
    int32_t created_as;
    bool handshake;
    uint64_t timeout;
    int32_t mode;
  } cases[] = {
      {3, 3, true, 30000, 0},
      {0, 0, true, 30000, 0},
      {5, 5, true, 30000, 0},
      {6, 5, false, 5000, 2},
  };
  // Kind 6 is the one rewritten here: it is created as kind 5, while its properties keep type 6,
  // drop the base handshake and carry a timeout of 5000 instead of 30000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    PbConnectionImpl connection("h", 1, nullptr, nullptr, c.kind, builder);
    EXPECT_EQ(PbConnectionImpl::CreationType(c.kind), c.created_as);
    const auto properties = connection.BuildProperties();
    EXPECT_EQ(properties.type, c.kind);
    EXPECT_EQ(properties.auto_handshake, c.handshake);
    EXPECT_EQ(properties.connect_timeout, c.timeout);
    EXPECT_EQ(properties.mode, c.mode);
    EXPECT_EQ(properties.connection_builder, builder);
  }
}

class Handler : public PbConnection::DataHandler {
 public:
  void OnDataReceived(PbConnection*, const std::string&) override {}
  void OnConnected(PbConnection*,
                   const base::net::Connection::Statistics&) override {}
  void HandleHandshakeResult(PbConnection*, int32_t) override {}
  void OnDisconnected(PbConnection*, ChannelErrCode code) override {
    std::lock_guard<std::mutex> lock(mutex);
    codes.push_back(code);
  }
  int32_t OnConnectionCheck(int32_t,
                            const std::string&,
                            const std::string&,
                            const std::tm&) override {
    return 0;
  }
  void OnBadConnectionHint(const std::string&,
                           const std::string&,
                           int32_t,
                           int32_t) override {}
  void OnDnsResolved(uint64_t, const std::string&) override {}
  std::mutex mutex;
  std::vector<ChannelErrCode> codes;
};

TEST(PbConnectionTest, ASecondConnectIsRefusedAndSendNeedsAConnection) {
  auto looper = base::threading::LooperThread::Create("pb-connection-test");
  Handler handler;
  std::promise<void> done;
  // Outcomes are delivered on this looper, so none can come in while this task runs: the first
  // attempt is still held when the second Connect asks for one.
  looper->PostTask(FROM_HERE, [&] {
    PbConnectionImpl connection(
        "server.test", base::net::test::ClosedLoopbackPort(), &handler,
        std::make_shared<base::net::test::LoopbackResolver>(), 3, nullptr);
    // Send returns false both before the first Connect and after Disconnect.
    EXPECT_FALSE(connection.Send("x"));
    EXPECT_EQ(connection.Connect(), PbConnection::kConnectStarted);
    EXPECT_EQ(connection.Connect(), PbConnection::kConnectExists);
    connection.Disconnect();
    EXPECT_FALSE(connection.Send("x"));
    // A new Connect after Disconnect is allowed again.
    EXPECT_EQ(connection.Connect(), PbConnection::kConnectStarted);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace
}  // namespace pb_connection_test
}  // namespace kevda::signal
