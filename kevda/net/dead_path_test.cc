// A kept HTTP/3 connection whose UDP path dies while TCP stays up: through
// the base HTTP client and kevda's connection builder against Caddy, reached
// on 127.0.0.2 through a relay that cuts UDP (tests/peers/caddy). A request
// that may be sent twice is retried at once over a raced connection, which
// TCP wins; one that may not is sent once and fails. Heavy loss is no dead
// path: every request still answers over HTTP/3.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "base/net/http_client.h"
#include "base/net/http_connection_pool.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "caddy/caddy_peer_for_test.h"
#include "caddy/path_relay_for_test.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/net/connection_builders.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net {
namespace dead_path_test {
namespace {

using base::net::HttpMethod;

// Races every HTTPS request that is not sent over HTTP/3 directly.
class RacingStrategy : public base::net::HttpConnectionStrategy {
 public:
  bool ShouldUseQuic(const std::string&, const std::string&) override {
    return true;
  }
};

// The relay's address for every name.
class RelayResolver : public base::net::HostResolver {
 public:
  void Resolve(const std::string&, int32_t, Callback callback) override {
    callback({::test::PathRelay::kAddress}, 0);
  }
};

struct Outcome {
  int32_t status = 0;
  int32_t connect_error = 0;
  int32_t detail = 0;
  std::string body;
  bool http3 = false;
  std::chrono::milliseconds took{0};
};

class OneResult : public base::net::HttpClient::Delegate {
 public:
  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_.status = response->GetStatusCode();
    outcome_.connect_error = response->GetConnectErrorCode();
    outcome_.detail = response->GetDetailErrorCode();
    outcome_.http3 = response->IsUseHttp3();
    if (base::net::ByteBuffer body = response->TakeBody())
      outcome_.body.assign(body->begin(), body->end());
    done_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return done_; });
  }
  Outcome outcome() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  Outcome outcome_;
};

class DeadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(http_peer_.port(), 0);
    caddy_ = std::make_unique<::test::CaddyPeer>(dir_.Path("caddy"),
                                                 http_peer_.port(), 0);
    ASSERT_TRUE(caddy_->ready());
    relay_ = std::make_unique<::test::PathRelay>(caddy_->port());
    ASSERT_TRUE(relay_->ready());
    ASSERT_TRUE(base::net::AddTrustedCaFile(caddy_->root_ca()));
    pool_->InitConnectionBuilderCreator(
        std::make_shared<ConnectionBuilderImpl>());
    // Caddy completes TLS handshakes only once it has issued the site's
    // certificate, which may come after its port opens: the cases start
    // once it answers over TCP (no strategy yet, so no race). On two busy
    // cores issuing it has taken longer than 20 s.
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [this] {
          return Run(HttpMethod::kGet, "/hello", "", false).status == 200;
        },
        90000));
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(
        std::make_shared<RacingStrategy>());
    pool_->UpdatePoolEpoch();
    pool_->ReleaseAll();
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [this] { return pool_->GetIdleConnectionCount() == 0; }));
  }
  void TearDown() override {
    pool_->ReleaseAll();
    pool_->InitConnectionBuilderCreator(nullptr);
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
    looper_->Quit();
  }

  // One request, over HTTP/3 directly unless `raced_` (then the race's
  // QUIC side wins while UDP passes), through a client of its own on the
  // test's looper, so that the pool's connection for it is the kept one.
  Outcome Run(HttpMethod method,
              const std::string& path,
              const std::string& body = std::string(),
              bool may_be_direct = true) {
    OneResult delegate;
    auto client = base::net::CreateHttpClientWithHostResolver(
        looper_, &delegate, std::make_shared<RelayResolver>());
    auto request =
        base::net::CreateHttpRequest(caddy_->Url(path), method, true);
    request->SetHttp3Direct(may_be_direct && !raced_);
    request->SetConnectTimeout(10000);
    request->SetReadTimeout(30000);
    if (!body.empty())
      request->SetBody(body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->Execute(std::move(request)));
    EXPECT_TRUE(delegate.Wait(std::chrono::seconds(60))) << path;
    Outcome outcome = delegate.outcome();
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return outcome;
  }

  // A GET over HTTP/3 whose connection the pool then keeps: idle once the
  // response's stream has ended, which may come after the response.
  // A raced request's TCP side may win on a busy machine: that connection
  // is let go and the race run again, a few times, until QUIC's wins.
  void Keep() {
    Outcome kept = Run(HttpMethod::kGet, "/hello");
    for (int again = 0; raced_ && !kept.http3 && again < 5; ++again) {
      pool_->ReleaseAll();
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [this] { return pool_->GetIdleConnectionCount() == 0; }));
      kept = Run(HttpMethod::kGet, "/hello");
    }
    ASSERT_EQ(kept.status, 200);
    ASSERT_TRUE(kept.http3);
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [this] { return pool_->GetIdleConnectionCount() == 1; }));
  }

  // The stack's lines about connections, newest last, for a failure's
  // message: which connection a request went over and how that one ended.
  std::string ConnectionLines() const {
    const std::string text = log_.Text();
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos)
        end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find("Quic") != std::string::npos ||
          line.find("pelorn") != std::string::npos ||
          line.find("onnection") != std::string::npos)
        out += line.substr(0, 400) + "\n";
      start = end + 1;
    }
    return out.size() > 12000 ? out.substr(out.size() - 12000) : out;
  }

  // First: the logger runs for the whole case.
  kevda::test::LogCaptureForTest log_;
  const std::shared_ptr<base::net::HttpConnectionPool> pool_ =
      base::net::HttpConnectionPool::GetInstance();
  const std::shared_ptr<base::threading::Looper> looper_ =
      base::threading::LooperThread::Create("dead-path-client");
  util::file::TempDirForTest dir_;
  // Of this test alone: the cases count requests on it.
  base::net::test::TestPeer http_peer_;
  std::unique_ptr<::test::CaddyPeer> caddy_;
  std::unique_ptr<::test::PathRelay> relay_;
  bool raced_ = false;
};

struct Half {
  const char* name;
  bool way_back;  // the half that dies: the way back, or the way out
  bool raced;     // the kept connection won a race, or was HTTP/3 directly
};

void PrintTo(const Half& half, std::ostream* out) {
  *out << half.name;
}

class DeadHalfTest : public DeadPathTest,
                     public ::testing::WithParamInterface<Half> {
 protected:
  void SetUp() override {
    DeadPathTest::SetUp();
    raced_ = GetParam().raced;
  }
  void Cut() {
    (GetParam().way_back ? relay_->drop_to_client : relay_->drop_to_server) =
        true;
  }
};

TEST_P(DeadHalfTest, GetIsRetriedOverTcpLongBeforeTheReadTimeout) {
  ASSERT_NO_FATAL_FAILURE(Keep());
  Cut();
  const Outcome next = Run(HttpMethod::kGet, "/hello");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "hello");
  EXPECT_FALSE(next.http3);
  EXPECT_LT(next.took, std::chrono::seconds(10));
}

TEST_P(DeadHalfTest, PostFailsAndReachesTheServerAtMostOnce) {
  const std::string tally = std::string("/tally?key=post-") + GetParam().name;
  ASSERT_NO_FATAL_FAILURE(Keep());
  Cut();
  const Outcome post = Run(HttpMethod::kPost, tally, "payload");
  EXPECT_EQ(post.status, base::net::kHttpConnectionBroken) << ConnectionLines();
  EXPECT_EQ(post.connect_error, base::net::kConnectionBroken);
  EXPECT_LT(post.took, std::chrono::seconds(10));
  // The path mends; the count comes over a new connection.
  relay_->drop_to_client = false;
  relay_->drop_to_server = false;
  const Outcome count = Run(HttpMethod::kGet, tally);
  ASSERT_EQ(count.status, 200);
  // The way out died: the server never had it. The way back: it had it
  // once, and the client never knew.
  EXPECT_EQ(count.body, GetParam().way_back ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Half,
                         DeadHalfTest,
                         ::testing::Values(Half{"WayOut", false, false},
                                           Half{"WayBack", true, false},
                                           Half{"WayOutRaced", false, true},
                                           Half{"WayBackRaced", true, true}),
                         [](const ::testing::TestParamInfo<Half>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DeadPathTest, ThirtyPercentLossEachWayStillAnswersOverHttp3) {
  ASSERT_NO_FATAL_FAILURE(Keep());
  relay_->loss_percent = 30;
  for (int i = 0; i < 8; ++i) {
    const Outcome outcome = Run(HttpMethod::kGet, "/hello");
    EXPECT_EQ(outcome.status, 200) << "request " << i;
    EXPECT_EQ(outcome.body, "hello") << "request " << i;
    EXPECT_TRUE(outcome.http3) << "request " << i;
  }
  const Outcome post = Run(HttpMethod::kPost, "/echo", "through the loss");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "through the loss");
  EXPECT_TRUE(post.http3);
  const Outcome big = Run(HttpMethod::kGet, "/stream?size=1048576");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), 1u << 20);
  EXPECT_TRUE(big.http3);
}

}  // namespace
}  // namespace dead_path_test
}  // namespace kevda::net
