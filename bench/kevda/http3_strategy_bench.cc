// The connection strategy's decision per new HTTPS connection (degrade state
// from memory and from the store, 100 block patterns), and the time to the
// first byte of a race that HTTP/3 wins, next to a direct HTTP/3 connection
// and plain TCP, all to one Caddy on 127.0.0.1 in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/http_client.h"
#include "base/net/http_connection_pool.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/resolver.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/net/connection_builders.h"
#include "kevda/net/http_connection_strategy_impl.h"
#include "kevda/net/strategy_test_util_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace {

using kevda::net::HttpConnectionStrategyImpl;

class LoopbackResolver : public base::net::HostResolver {
 public:
  void Resolve(const std::string&, int32_t, Callback callback) override {
    callback({"127.0.0.1"}, 0);
  }
};

std::string Patterns(const std::string& prefix, const std::string& suffix) {
  std::string json = "[";
  for (int i = 0; i < 100; ++i)
    json += (i ? ",\"" : "\"") + prefix + std::to_string(i) + suffix + "\"";
  return json + "]";
}

// The runtime with QUIC switched on, 100 host and 100 path patterns, a Caddy
// serving HTTP/3, and a strategy that has probed it. Made once.
struct Env {
  Env() : log(/*start=*/false) {
    caddy = std::make_unique<kevda::net::test::CaddySite>(
        dir.Path("caddy"), kevda::net::test::CaddySite::Options());
    if (!caddy->ready())
      return;
    base::net::AddTrustedCaFile(caddy->root_ca());
    auto& config = *adapters.config;
    config.Set(HttpConnectionStrategyImpl::kEnableKey, true);
    config.Set(HttpConnectionStrategyImpl::kDetectUrlKey,
               caddy->Url("/api/quic/sniff"));
    config.Set(HttpConnectionStrategyImpl::kBlockHostsKey,
               Patterns("*.blocked", ".test"));
    config.Set(HttpConnectionStrategyImpl::kBlockPathsKey,
               Patterns("/api/blocked", "/*"));
    kevda::test::StartRuntimeForTest(log);
    HttpConnectionStrategyImpl::Options options;
    options.network = std::make_shared<kevda::net::test::FakeNetworkView>();
    strategy = HttpConnectionStrategyImpl::Create(options);
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(strategy);
    strategy->AltService("localhost", "h3", 0, 86400);
    strategy->AltService("degraded.test", "h3", 0, 86400);
    for (int i = 0; i < 2; ++i)
      strategy->OnRequestResult("degraded.test", true, 502);
    ready = base::threading::test::WaitUntil(
        [&] { return strategy->DetectStateOf("Ethernet") == 2; }, 20000);
  }

  kevda::test::ScopedNetworkAdapters adapters;
  kevda::test::LogCaptureForTest log;
  util::file::TempDirForTest dir;
  std::unique_ptr<kevda::net::test::CaddySite> caddy;
  std::shared_ptr<HttpConnectionStrategyImpl> strategy;
  bool ready = false;
};

Env& GetEnv() {
  static Env* env = new Env();
  return *env;
}

void ShouldUseQuic(benchmark::State& state, bool degraded) {
  Env& env = GetEnv();
  if (!env.ready) {
    state.SkipWithError("the strategy did not reach a probed network");
    return;
  }
  const std::string host = degraded ? "degraded.test" : "localhost";
  bool expected = !degraded;
  for (auto _ : state) {
    bool quic = env.strategy->ShouldUseQuic(host, "/api/chat/send");
    benchmark::DoNotOptimize(quic);
    if (quic != expected) {
      state.SkipWithError("unexpected decision");
      break;
    }
  }
}

// Times one GET on a new connection to its response head.
class FirstByte : public base::net::HttpClient::Delegate {
 public:
  void OnResponseHeaders(base::net::HttpClient*,
                         base::net::HttpResponse*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    head_ = std::chrono::steady_clock::now();
  }
  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = response->GetStatusCode() == 200;
    http3_ = response->IsUseHttp3();
    done_ = true;
    changed_.notify_all();
  }

  // False when the request failed or did not run over HTTP/3 as expected.
  bool Run(const std::shared_ptr<base::threading::Looper>& looper,
           const std::string& url,
           bool direct,
           bool want_http3) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = ok_ = http3_ = false;
    }
    auto client = base::net::CreateHttpClientWithHostResolver(
        looper, this, std::make_shared<LoopbackResolver>());
    auto request =
        base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, false);
    request->SetHttp3Direct(direct);
    start_ = std::chrono::steady_clock::now();
    if (!client->Execute(std::move(request)))
      return false;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    return done_ && ok_ && http3_ == want_http3;
  }
  double Seconds() const {
    return std::chrono::duration<double>(head_ - start_).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point start_, head_;
  bool done_ = false;
  bool ok_ = false;
  bool http3_ = false;
};

enum Way { kRace, kDirectHttp3, kTcp };

void FirstByteOfANewConnection(benchmark::State& state, Way way) {
  Env& env = GetEnv();
  if (!env.ready) {
    state.SkipWithError("the strategy did not reach a probed network");
    return;
  }
  // Other benchmarks of this program install builders of their own.
  base::net::HttpConnectionPool::GetInstance()->InitConnectionBuilderCreator(
      std::make_shared<kevda::net::ConnectionBuilderImpl>());
  env.strategy->SetProxyEnable(way == kTcp);
  auto looper = base::threading::LooperThread::Create("strategy-bench");
  FirstByte timing;
  for (auto _ : state) {
    if (!timing.Run(looper, env.caddy->Url("/small"), way == kDirectHttp3,
                    way != kTcp)) {
      state.SkipWithError("request failed or took the wrong way");
      break;
    }
    state.SetIterationTime(timing.Seconds());
  }
  env.strategy->SetProxyEnable(false);
  base::net::HttpConnectionPool::GetInstance()->InitConnectionBuilderCreator(
      nullptr);
  looper->Quit();
}

BENCHMARK_CAPTURE(ShouldUseQuic, DegradeStateInMemory, false);
BENCHMARK_CAPTURE(ShouldUseQuic, DegradeStateFromStore, true);
BENCHMARK_CAPTURE(FirstByteOfANewConnection, RaceWonByHttp3, kRace)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(FirstByteOfANewConnection, DirectHttp3, kDirectHttp3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(FirstByteOfANewConnection, PlainTcp, kTcp)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
