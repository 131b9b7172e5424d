#include "kevda/net/httpx_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/net/http_connection_strategy.h"
#include "base/net/sock_addr.h"
#include "base/threading/looper.h"
#include "kevda/net/quic/quic_test_util_for_test.h"
#include "util/networkinfo/network_info.h"

namespace kevda::net {
namespace {

using State = HttpConnectionXState;
using test::RunOn;

// One side of the race whose events the test sends.
class ScriptedSide : public base::net::NetConnection {
 public:
  explicit ScriptedSide(std::weak_ptr<Delegate> delegate)
      : delegate_(std::move(delegate)) {}
  void Connect(void*) override { ++connects; }
  void Send(std::shared_ptr<std::vector<uint8_t>> data) override {
    sent += data ? data->size() : 0;
  }
  void Disconnect() override {
    ++disconnects;
    // A side that ends at once tells it inside the call.
    if (inline_disconnect)
      Down(0, 0);
  }
  void TlsHandshake() override { ++handshakes; }

  void Up() {
    if (auto d = delegate_.lock())
      d->OnConnected();
  }
  void Tls() {
    if (auto d = delegate_.lock())
      d->OnTlsHandshaked();
  }
  void Down(int32_t code, int32_t detail) {
    if (auto d = delegate_.lock())
      d->OnDisconnected(code, detail);
  }
  void Data(const std::string& bytes) {
    if (auto d = delegate_.lock())
      d->OnDataReceived(bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  int connects = 0;
  int disconnects = 0;
  int handshakes = 0;
  size_t sent = 0;
  bool inline_disconnect = false;

 private:
  std::weak_ptr<Delegate> delegate_;
};

class ScriptedBuilder : public base::net::ConnectionBuilder {
 public:
  std::shared_ptr<base::net::NetConnection> CreateConnection(
      std::shared_ptr<base::net::NetConnectionProperties>,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate) override {
    sides.push_back(std::make_shared<ScriptedSide>(std::move(delegate)));
    return sides.back();
  }
  std::vector<std::shared_ptr<ScriptedSide>> sides;
};

// Counts what the racing connection tells the strategy.
class RecordingStrategy : public base::net::HttpConnectionStrategy {
 public:
  void OnRequestResult(const std::string& host,
                       bool used_quic,
                       int32_t status) override {
    results.push_back(host + " " + std::to_string(used_quic) + " " +
                      std::to_string(status));
  }
  void MarkHttpXResult(const std::string& host, bool degraded) override {
    marks.push_back(host + " " + std::to_string(degraded));
  }
  std::vector<std::string> results;
  std::vector<std::string> marks;
};

enum Step {
  kConnect,        // Connect with a QUIC side
  kConnectNoQuic,  // Connect when no QUIC side can be made
  kRaceTask,       // the race delay passes
  kQuicUp,         // QUIC transport and TLS ready
  kDefaultUp,      // TCP transport and TLS ready
  kQuicDown,       // the QUIC side ends with an error
  kDefaultDown,    // the TCP side ends with an error
  kLoserInline,    // the next loser reports its end inside Disconnect
  kPoolDisconnect,
};

class RaceTest : public ::testing::Test {
 protected:
  RaceTest() {
    looper_ = base::threading::LooperThread::Create("race");
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(strategy_);
  }
  ~RaceTest() override {
    RunOn(looper_, [&] { connection_.reset(); });
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
    looper_->Quit();
  }

  void Make(bool quic_possible, int64_t delay = 60000) {
    auto properties = std::make_shared<base::net::HttpConnectionProperties>();
    properties->host = "race.test";
    properties->is_https = true;
    properties->auto_handshake = true;
    properties->url = "https://race.test/x";
    HttpXConnectionConfig config{true, delay, true};
    connection_ = HttpXConnection::Create(
        properties, config, pool_, builder_,
        [this, quic_possible](
            std::shared_ptr<base::net::NetConnectionProperties>,
            std::weak_ptr<base::net::NetConnection::Delegate> delegate,
            bool) -> std::shared_ptr<base::net::NetConnection> {
          if (!quic_possible)
            return nullptr;
          quic_sides_.push_back(std::make_shared<ScriptedSide>(delegate));
          return quic_sides_.back();
        });
    connection_->SetConnectionId("t");
    properties_ = properties;
  }

  void Do(Step step) {
    RunOn(looper_, [&] {
      switch (step) {
        case kConnect:
        case kConnectNoQuic:
          connection_->Connect(address_.address());
          break;
        case kRaceTask:
          break;
        case kQuicUp:
          quic()->Up();
          EXPECT_GT(quic()->handshakes, 0);
          quic()->Tls();
          break;
        case kDefaultUp:
          tcp()->Up();
          EXPECT_GT(tcp()->handshakes, 0);
          tcp()->Tls();
          break;
        case kQuicDown:
          quic()->Down(-7, 77);
          break;
        case kDefaultDown:
          tcp()->Down(-8, 88);
          break;
        case kLoserInline:
          if (quic())
            quic()->inline_disconnect = true;
          if (tcp())
            tcp()->inline_disconnect = true;
          break;
        case kPoolDisconnect:
          connection_->Disconnect();
          break;
      }
    });
    if (step == kRaceTask) {
      // The delay of these connections is 0: the task runs next.
      test::Drain(looper_);
    }
  }

  ScriptedSide* quic() {
    return quic_sides_.empty() ? nullptr : quic_sides_.back().get();
  }
  ScriptedSide* tcp() {
    return builder_->sides.empty() ? nullptr : builder_->sides.back().get();
  }
  State state() { return connection_->GetState(); }

  std::shared_ptr<base::threading::Looper> looper_;
  std::shared_ptr<RecordingStrategy> strategy_ =
      std::make_shared<RecordingStrategy>();
  std::shared_ptr<test::RecordingConnectionDelegate> pool_ =
      std::make_shared<test::RecordingConnectionDelegate>();
  std::shared_ptr<ScriptedBuilder> builder_ =
      std::make_shared<ScriptedBuilder>();
  std::vector<std::shared_ptr<ScriptedSide>> quic_sides_;
  std::shared_ptr<base::net::HttpConnectionProperties> properties_;
  std::shared_ptr<HttpXConnection> connection_;
  std::shared_ptr<base::net::IPSockAddr> address_storage_ =
      base::net::CreateIPSockAddr("127.0.0.1", 443);
  base::net::IPSockAddr& address_ = *address_storage_;
  test::ReportJournal journal_;
};

struct Row {
  const char* name;
  bool quic_possible;
  std::vector<Step> steps;
  State state;
  std::vector<std::string> pool_events;
  size_t tcp_sides;
  size_t reports;  // "kevda_default_connection_active"
  size_t marks;
  bool http3_used;
};

TEST_F(RaceTest, EveryTransition) {
  const bool network_up = util::networkinfo::GetActiveNetworkType() !=
                          util::networkinfo::kNetworkTypeNone;
  const std::vector<Row> rows = {
      {"-1 connect",
       true,
       {kConnect},
       State::kQuicConnecting,
       {},
       0,
       0,
       0,
       false},
      {"-1 connect without quic",
       false,
       {kConnectNoQuic},
       State::kWaitingForDefault,
       {},
       1,
       0,
       0,
       false},
      {"0 race task",
       true,
       {kConnect, kRaceTask},
       State::kRacing,
       {},
       1,
       0,
       0,
       false},
      {"0 quic ready",
       true,
       {kConnect, kQuicUp},
       State::kQuicConnected,
       {"connected"},
       0,
       0,
       0,
       true},
      {"0 quic down",
       true,
       {kConnect, kQuicDown},
       State::kWaitingForDefault,
       {},
       1,
       0,
       0,
       false},
      {"1 quic ready",
       true,
       {kConnect, kRaceTask, kQuicUp},
       State::kQuicConnected,
       {"connected"},
       1,
       0,
       0,
       true},
      {"1 quic ready, loser ends inside",
       true,
       {kConnect, kRaceTask, kLoserInline, kQuicUp},
       State::kQuicConnected,
       {"connected"},
       1,
       0,
       0,
       true},
      {"1 default ready",
       true,
       {kConnect, kRaceTask, kDefaultUp},
       State::kTcpConnected,
       {"connected"},
       1,
       1,
       1,
       false},
      {"1 default ready, loser ends inside",
       true,
       {kConnect, kRaceTask, kLoserInline, kDefaultUp},
       State::kTcpConnected,
       {"connected"},
       1,
       1,
       1,
       false},
      {"1 quic down",
       true,
       {kConnect, kRaceTask, kQuicDown},
       State::kWaitingForDefault,
       {},
       1,
       0,
       0,
       false},
      {"1 default down",
       true,
       {kConnect, kRaceTask, kDefaultDown},
       State::kWaitingForQuic,
       {},
       1,
       0,
       0,
       false},
      {"2 quic ready",
       true,
       {kConnect, kRaceTask, kDefaultDown, kQuicUp},
       State::kQuicConnected,
       {"connected"},
       1,
       0,
       0,
       true},
      {"2 quic down",
       true,
       {kConnect, kRaceTask, kDefaultDown, kQuicDown},
       State::kDisconnected,
       {"disconnected -7 77"},
       1,
       0,
       0,
       false},
      {"3 default ready",
       true,
       {kConnect, kQuicDown, kDefaultUp},
       State::kTcpConnected,
       {"connected"},
       1,
       1,
       1,
       false},
      {"3 default down",
       true,
       {kConnect, kQuicDown, kDefaultDown},
       State::kDisconnected,
       {"disconnected -8 88"},
       1,
       0,
       0,
       false},
      {"4 quic down",
       true,
       {kConnect, kQuicUp, kQuicDown},
       State::kDisconnected,
       {"connected", "disconnected -7 77"},
       0,
       0,
       0,
       true},
      {"5 default down",
       true,
       {kConnect, kQuicDown, kDefaultUp, kDefaultDown},
       State::kDisconnected,
       {"connected", "disconnected -8 88"},
       1,
       1,
       1,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh connection for each row.
    RunOn(looper_, [&] { connection_.reset(); });
    pool_ = std::make_shared<test::RecordingConnectionDelegate>();
    builder_ = std::make_shared<ScriptedBuilder>();
    quic_sides_.clear();
    strategy_->marks.clear();
    strategy_->results.clear();
    const size_t reports_before =
        journal_.Of("kevda_default_connection_active").size();
    const bool race_now = std::find(row.steps.begin(), row.steps.end(),
                                    kRaceTask) != row.steps.end();
    Make(row.quic_possible, race_now ? 0 : 60000);
    for (Step step : row.steps)
      Do(step);
    test::Drain(looper_);
    EXPECT_EQ(state(), row.state);
    EXPECT_EQ(pool_->events(), row.pool_events);
    EXPECT_EQ(builder_->sides.size(), row.tcp_sides);
    auto reports = journal_.Of("kevda_default_connection_active");
    EXPECT_EQ(reports.size() - reports_before, row.reports);
    EXPECT_EQ(strategy_->marks.size(), row.marks);
    EXPECT_EQ(properties_->http3_used, row.http3_used);
    // Only an established HTTP/3 connection that breaks is a failure to
    // report, and only with a network.
    const bool h3_broke = std::string(row.name) == "4 quic down";
    EXPECT_EQ(strategy_->results.size(), h3_broke && network_up ? 1u : 0u);
    if (row.reports && reports.size() > reports_before) {
      auto& params = reports.back().params;
      EXPECT_EQ(params["MV501"], "race.test");
      EXPECT_EQ(params["MV505"], "1");
      // The detail code of the QUIC side's last end; 0 when this connection
      // cut it off itself.
      bool quic_failed = std::find(row.steps.begin(), row.steps.end(),
                                   kQuicDown) != row.steps.end();
      EXPECT_EQ(params["MV507"], quic_failed ? "77" : "0");
    }
  }
}

TEST_F(RaceTest, OnlyTheWinnerSpeaksAndSends) {
  Make(true, 0);
  Do(kConnect);
  Do(kRaceTask);
  RunOn(looper_, [&] {
    // Data of a side that has not won is not passed on.
    quic()->Data("early");
  });
  Do(kQuicUp);
  RunOn(looper_, [&] {
    tcp()->Data("loser");
    quic()->Data("winner");
    properties_->url = "https://race.test/second";
    connection_->Send(std::make_shared<std::vector<uint8_t>>(3, 'b'));
  });
  EXPECT_EQ(pool_->data(), "winner");
  EXPECT_EQ(quic()->sent, 3u);
  EXPECT_EQ(tcp()->sent, 0u);
  // TLS is confirmed to the pool once asked, whatever the race says.
  RunOn(looper_, [&] { connection_->TlsHandshake(); });
  EXPECT_TRUE(pool_->WaitFor("tls"));
}

// The pool's own Disconnect while only QUIC is connecting ends the attempt:
// no TCP side, one OnDisconnected, nothing reported or counted.
TEST_F(RaceTest, PoolDisconnectBeforeTheRaceIsNoQuicFailure) {
  for (bool inline_end : {false, true}) {
    SCOPED_TRACE(inline_end);
    RunOn(looper_, [&] { connection_.reset(); });
    pool_ = std::make_shared<test::RecordingConnectionDelegate>();
    builder_ = std::make_shared<ScriptedBuilder>();
    quic_sides_.clear();
    Make(true, 60000);
    Do(kConnect);
    if (inline_end)
      Do(kLoserInline);
    Do(kPoolDisconnect);
    if (!inline_end)
      RunOn(looper_, [&] { quic()->Down(0, 0); });
    test::Drain(looper_);
    EXPECT_EQ(state(), State::kDisconnected);
    EXPECT_EQ(pool_->events(), std::vector<std::string>{"disconnected 0 0"});
    EXPECT_TRUE(builder_->sides.empty());
  }
  EXPECT_TRUE(strategy_->marks.empty());
  EXPECT_TRUE(strategy_->results.empty());
  EXPECT_TRUE(journal_.Of("kevda_default_connection_active").empty());
}

// A handshake that completes after the pool asked for the end wins nothing.
TEST_F(RaceTest, PoolDisconnectDuringTheRaceCountsNothing) {
  Make(true, 0);
  Do(kConnect);
  Do(kRaceTask);
  Do(kPoolDisconnect);
  EXPECT_EQ(quic()->disconnects, 1);
  EXPECT_EQ(tcp()->disconnects, 1);
  RunOn(looper_, [&] {
    quic()->Down(0, 0);
    tcp()->Up();
    tcp()->Tls();
    tcp()->Down(0, 0);
  });
  EXPECT_EQ(state(), State::kDisconnected);
  EXPECT_EQ(pool_->events(), std::vector<std::string>{"disconnected 0 0"});
  EXPECT_TRUE(strategy_->marks.empty());
  EXPECT_TRUE(journal_.Of("kevda_default_connection_active").empty());
}

// Connect again before the old attempt ended: the old sides are let go and
// new ones made, so the new race is not lost by default.
TEST_F(RaceTest, ConnectAgainMakesNewSides) {
  for (Step before : {kConnect, kRaceTask, kQuicUp}) {
    SCOPED_TRACE(before);
    RunOn(looper_, [&] { connection_.reset(); });
    pool_ = std::make_shared<test::RecordingConnectionDelegate>();
    builder_ = std::make_shared<ScriptedBuilder>();
    quic_sides_.clear();
    strategy_->marks.clear();
    Make(true, 60000);
    // Only the first attempt races at once.
    properties_->connect_timeout = before == kRaceTask ? 0 : 30000;
    Do(kConnect);
    if (before != kConnect)
      Do(before);
    properties_->connect_timeout = 30000;
    auto old_quic = quic_sides_.back();
    auto old_tcp = builder_->sides.empty() ? nullptr : builder_->sides.back();
    Do(kConnect);
    ASSERT_EQ(quic_sides_.size(), 2u);
    EXPECT_EQ(old_quic->disconnects, 1);
    if (old_tcp) {
      EXPECT_EQ(old_tcp->disconnects, 1);
    }
    EXPECT_EQ(quic()->connects, 1);
    EXPECT_EQ(state(), State::kQuicConnecting);
    // The old sides' late ends reach nobody.
    RunOn(looper_, [&] {
      old_quic->Down(0, 0);
      if (old_tcp)
        old_tcp->Down(0, 0);
    });
    EXPECT_EQ(state(), State::kQuicConnecting);
    Do(kQuicUp);
    EXPECT_EQ(state(), State::kQuicConnected);
    EXPECT_TRUE(strategy_->marks.empty());
    EXPECT_EQ(pool_->events().back(), "connected");
  }
}

// A connection kept idle on a client's looper must not keep that looper:
// the looper's going is what closes the connection. Its race task waits on
// that looper and is withdrawn there, wherever the connection is let go.
TEST_F(RaceTest, AConnectionDoesNotKeepItsLooper) {
  for (Step before : {kConnect, kQuicUp}) {
    SCOPED_TRACE(before);
    auto looper = base::threading::LooperThread::Create("race-going");
    std::weak_ptr<base::threading::Looper> watch = looper;
    RunOn(looper_, [&] { connection_.reset(); });
    Make(true, 60000);
    RunOn(looper, [&] {
      connection_->Connect(address_.address());
      if (before == kQuicUp) {
        quic()->Up();
        quic()->Tls();
      }
    });
    EXPECT_EQ(state(), before == kQuicUp ? State::kQuicConnected
                                         : State::kQuicConnecting);
    looper.reset();
    EXPECT_TRUE(watch.expired());
    // Let go on another looper, after its own has gone.
    RunOn(looper_, [&] { connection_.reset(); });
  }
}

TEST_F(RaceTest, RaceDelayIsTheSmallerOfConnectTimeoutAndConfiguredDelay) {
  Make(true, 60000);
  properties_->connect_timeout = 0;
  Do(kConnect);
  test::Drain(looper_);
  EXPECT_EQ(state(), State::kRacing);
}

TEST_F(RaceTest, WithoutRaceTaskTcpStartsOnlyAfterAQuicFailure) {
  auto properties = std::make_shared<base::net::HttpConnectionProperties>();
  properties->host = "race.test";
  properties->connect_timeout = 0;
  connection_ = HttpXConnection::Create(
      properties, {false, 0, true}, pool_, builder_,
      [this](std::shared_ptr<base::net::NetConnectionProperties>,
             std::weak_ptr<base::net::NetConnection::Delegate> delegate,
             bool) -> std::shared_ptr<base::net::NetConnection> {
        quic_sides_.push_back(std::make_shared<ScriptedSide>(delegate));
        return quic_sides_.back();
      });
  Do(kConnect);
  test::Drain(looper_);
  EXPECT_EQ(state(), State::kQuicConnecting);
  EXPECT_TRUE(builder_->sides.empty());
  Do(kQuicDown);
  EXPECT_EQ(state(), State::kWaitingForDefault);
  EXPECT_EQ(builder_->sides.size(), 1u);
}

}  // namespace
}  // namespace kevda::net
