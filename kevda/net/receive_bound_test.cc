// A client whose looper is busy mid-transfer holds about a megabyte for it,
// not the whole body, on every road a request can take: TCP with TLS,
// HTTP/3, and the race of both whichever side wins. Through the base HTTP
// client and kevda's connection builder against Caddy on 127.0.0.1; the race
// that QUIC wins goes through a relay in front of it (tests/peers/caddy),
// which holds TCP until the transfer runs, so that QUIC wins it by the peers
// and not by how fast the handshakes of a loaded machine come.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/net/busy_consumer_for_test.h"
#include "base/net/http_client.h"
#include "base/net/http_connection_pool.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "caddy/caddy_peer_for_test.h"
#include "caddy/path_relay_for_test.h"
#include "kevda/net/connection_builders.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace {

using base::threading::Looper;
using base::threading::LooperThread;

// More than a client without the bound would take in while its looper is
// busy; kTooMuch lies between that and the megabyte or so it holds.
constexpr size_t kBody = 64u << 20;
constexpr size_t kTooMuch = 24u << 20;

enum class Road { kTcpTls, kHttp3, kRaceQuicWins, kRaceTcpWins };

struct Case {
  const char* name;
  Road road;
  // The client's looper has a thread of its own (and so serves the
  // connection itself), or the pool's looper feeds it.
  bool own_thread;
};

// Races every HTTPS request when `race` is set, never otherwise.
class FixedStrategy : public base::net::HttpConnectionStrategy {
 public:
  explicit FixedStrategy(bool race) : race_(race) {}
  bool ShouldUseQuic(const std::string&, const std::string&) override {
    return race_;
  }

 private:
  const bool race_;
};

// The relay's address for every name.
class RelayResolver : public base::net::HostResolver {
 public:
  void Resolve(const std::string&, int32_t, Callback callback) override {
    callback({::test::PathRelay::kAddress}, 0);
  }
};

class ReceiveBoundTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Road road = GetParam().road;
    http_peer_ = base::net::test::TestPeer::SharedOrOwn("bound-http");
    ASSERT_GT(http_peer_->port(), 0);
    // A site without HTTP/3 closes its UDP port: the race's QUIC side fails
    // at once and TCP wins.
    caddy_ = std::make_unique<::test::CaddyPeer>(
        dir_.Path("caddy"), http_peer_->port(), 0,
        road == Road::kRaceTcpWins ? "h1 h2" : "h1 h2 h3");
    ASSERT_TRUE(caddy_->ready());
    if (road == Road::kRaceQuicWins) {
      // TCP would start a second after QUIC and, on busy cores, could finish
      // its handshake first; held, it cannot, however slow QUIC's is.
      relay_ = std::make_unique<::test::PathRelay>(caddy_->port());
      ASSERT_TRUE(relay_->ready());
      relay_->hold_tcp = true;
    }
    ASSERT_TRUE(base::net::AddTrustedCaFile(caddy_->root_ca()));
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(
        std::make_shared<FixedStrategy>(road == Road::kRaceQuicWins ||
                                        road == Road::kRaceTcpWins));
    pool_->InitConnectionBuilderCreator(
        std::make_shared<ConnectionBuilderImpl>());
    pool_->UpdatePoolEpoch();
  }
  void TearDown() override {
    pool_->ReleaseAll();
    pool_->InitConnectionBuilderCreator(nullptr);
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
  }

  const std::shared_ptr<base::net::HttpConnectionPool> pool_ =
      base::net::HttpConnectionPool::GetInstance();
  util::file::TempDirForTest dir_;
  std::unique_ptr<base::net::test::TestPeer> http_peer_;
  std::unique_ptr<::test::CaddyPeer> caddy_;
  std::unique_ptr<::test::PathRelay> relay_;
};

TEST_P(ReceiveBoundTest, BusyLooperMidTransferBoundsWhatIsHeld) {
  const Case& c = GetParam();
  std::thread borrowed;
  std::shared_ptr<Looper> looper;
  if (c.own_thread) {
    looper = LooperThread::Create("bound-client");
  } else {
    std::promise<std::shared_ptr<Looper>> made;
    borrowed = std::thread([&] {
      auto current = LooperThread::CreateOnCurrentThread("bound-borrowed");
      made.set_value(current);
      current->Run();
    });
    looper = made.get_future().get();
  }
  // Two busy seconds: an unbounded client takes in more than kTooMuch
  // in them at twelve megabytes a second.
  base::net::test::BusyConsumer consumer(std::chrono::seconds(2));
  std::shared_ptr<base::net::HostResolver> resolver;
  if (relay_)
    resolver = std::make_shared<RelayResolver>();
  else
    resolver = std::make_shared<base::net::test::LoopbackResolver>();
  auto client =
      base::net::CreateHttpClientWithHostResolver(looper, &consumer, resolver);
  auto request = base::net::CreateHttpRequest(
      caddy_->Url("/stream?size=" + std::to_string(kBody)),
      base::net::HttpMethod::kGet, true);
  request->SetMaxBodySize(0);
  request->SetConnectTimeout(10000);
  request->SetHttp3Direct(c.road == Road::kHttp3);
  ASSERT_TRUE(client->Execute(std::move(request)));
  if (relay_) {
    // The first body bytes came over the side that won; a TCP side started
    // meanwhile now gets its answer, too late to change the outcome.
    EXPECT_TRUE(base::threading::test::WaitUntil(
        [&] { return consumer.bytes() > 0 || consumer.done(); }, 30000));
    relay_->hold_tcp = false;
  }
  // Slow under the race detector: a minute and a half for the whole body.
  EXPECT_TRUE(
      base::threading::test::WaitUntil([&] { return consumer.done(); }, 90000))
      << consumer.bytes() << " bytes so far";
  EXPECT_TRUE(consumer.blocked());
  EXPECT_LT(consumer.growth(), kTooMuch);
  EXPECT_EQ(consumer.status(), 200);
  EXPECT_EQ(consumer.bytes(), kBody);
  EXPECT_EQ(consumer.http3(),
            c.road == Road::kHttp3 || c.road == Road::kRaceQuicWins)
      << (relay_ ? std::to_string(relay_->tcp_accepted.load()) +
                       " TCP connections at the relay"
                 : std::string());
  client.reset();
  looper->Quit();
  if (borrowed.joinable())
    borrowed.join();
}

INSTANTIATE_TEST_SUITE_P(
    Roads,
    ReceiveBoundTest,
    ::testing::Values(
        Case{"TcpTls", Road::kTcpTls, true},
        Case{"TcpTlsFedByThePool", Road::kTcpTls, false},
        Case{"Http3", Road::kHttp3, true},
        Case{"Http3FedByThePool", Road::kHttp3, false},
        Case{"RaceQuicWins", Road::kRaceQuicWins, true},
        Case{"RaceQuicWinsFedByThePool", Road::kRaceQuicWins, false},
        Case{"RaceTcpWins", Road::kRaceTcpWins, true},
        Case{"RaceTcpWinsFedByThePool", Road::kRaceTcpWins, false}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kevda::net
