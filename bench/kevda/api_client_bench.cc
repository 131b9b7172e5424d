// The latency the API client adds to the bare HTTP client: one GET at a time
// on a kept-alive connection to a small in-process HTTP/1.1 server on
// 127.0.0.1, once through the base client alone (answer on the IO looper)
// and once through a request builder and scope (queued per host, answer
// parsed and handed over on the main looper). Both run in the same process
// and report the median latency of a single request ("median_us"), measured
// where the caller stands: from the call that sends to the delegate call or
// callback that answers, on their own threads, so that waking the
// benchmark's thread is left out of both.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/location.h"
#include "base/log/log.h"
#include "base/net/http_client.h"
#include "base/threading/looper.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class LocalServer {
 public:
  LocalServer() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { Accept(); }).detach();
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/bench";
  }

 private:
  void Accept() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec)
        return;
      std::thread([socket] { Serve(*socket); }).detach();
    }
  }
  static void Serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec)
        return;
      http::response<http::string_body> response(http::status::ok,
                                                 request.version());
      response.keep_alive(request.keep_alive());
      response.body() = R"({"code": 0, "message": "ok", "data": {"a": 1}})";
      response.prepare_payload();
      http::write(socket, response, ec);
      if (ec || !request.keep_alive())
        return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
};

LocalServer& Server() {
  static LocalServer* server = new LocalServer();
  return *server;
}

// One answer at a time, waited for by the benchmark's thread.
class Signal {
 public:
  void Notify(bool ok) {
    std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = ok;
    cv_.notify_all();
  }
  // The moment the answer came, then Notify.
  void Answer(bool ok) {
    end = Clock::now();
    Notify(ok);
  }
  bool Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    done_ = false;
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;

 public:
  // Written before Notify, read after Wait.
  Clock::time_point start;
  Clock::time_point end;
};

class BareDelegate : public base::net::HttpClient::Delegate {
 public:
  explicit BareDelegate(Signal* signal) : signal_(signal) {}
  void OnResponse(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    body_ = response->TakeBody();
  }
  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    response->TakeBody();
    signal_->Answer(response->GetStatusCode() == 200);
  }

 private:
  Signal* signal_;
  base::net::ByteBuffer body_;
};

// The process-wide loopers and a started runtime, made once.
void StartRuntimeOnce() {
  static bool started = [] {
    base::threading::LooperThread::InitializeLoopers("bench", {});
    char dir_template[] = "/tmp/kevda_bench_XXXXXX";
    const std::string dir = mkdtemp(dir_template) ? dir_template : "/tmp";
    kevda::RuntimePrepareConfig prepare;
    // The level release builds log at: their log lines are part of the cost.
    prepare.log_level = 6;
    prepare.log_dir = dir + "/logs";
    kevda::Runtime::PrepareRuntime(prepare);
    kevda::RuntimeStartupConfig startup;
    startup.app_directory = dir + "/app";
    startup.temp_directory = dir + "/tmp";
    kevda::Runtime::StartupRuntime(startup);
    return true;
  }();
  (void)started;
}

void Report(benchmark::State& state, std::vector<double>& latencies_us) {
  if (latencies_us.empty())
    return;
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p90_us"] = latencies_us[latencies_us.size() * 9 / 10];
}

void BM_BareHttpClient(benchmark::State& state) {
  StartRuntimeOnce();
  Signal signal;
  BareDelegate delegate(&signal);
  auto client = base::net::CreateHttpClient(
      base::threading::LooperThread::IOLooper(), &delegate, nullptr);
  const std::string url = Server().Url();
  std::vector<double> latencies_us;
  for (auto _ : state) {
    signal.start = Clock::now();
    auto request =
        base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
    request->SetHttpsOnly(false);
    client->Execute(std::move(request));
    if (!signal.Wait()) {
      state.SkipWithError("request failed");
      break;
    }
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(signal.end - signal.start)
            .count());
  }
  client.reset();
  Report(state, latencies_us);
}

void BM_ApiClient(benchmark::State& state) {
  StartRuntimeOnce();
  // The argument is the log level: 6, release builds' own, beside 3 (errors
  // only), so that the cost of the progress lines shows in the same run.
  base::log::SetLogLevel(static_cast<int>(state.range(0)));
  auto main = base::threading::LooperThread::MainLooper();
  Signal signal;
  std::unique_ptr<kevda::cgi::HttpRequestScope> scope;
  main->PostTask(FROM_HERE, [&] {
    scope = std::make_unique<kevda::cgi::HttpRequestScope>();
    signal.Notify(true);
  });
  signal.Wait();
  const std::string url = Server().Url();
  std::vector<double> latencies_us;
  for (auto _ : state) {
    main->PostTask(FROM_HERE, [&] {
      signal.start = Clock::now();
      auto request = kevda::cgi::HttpRequestBuilder()
                         .SetUrl(url)
                         .SetHttpsOnly(false)
                         .Build();
      scope->SendRequest(
          std::move(request),
          [&](const kevda::cgi::HttpResponse& response) {
            signal.Answer(response.status_code == 200 && response.code == 0);
          },
          nullptr);
    });
    if (!signal.Wait()) {
      state.SkipWithError("request failed");
      break;
    }
    latencies_us.push_back(
        std::chrono::duration<double, std::micro>(signal.end - signal.start)
            .count());
  }
  main->PostTask(FROM_HERE, [&] {
    scope.reset();
    signal.Notify(true);
  });
  signal.Wait();
  base::log::SetLogLevel(6);
  Report(state, latencies_us);
}

// The CPU cost of building one request (common headers, request objects) on
// the main looper, without sending it.
void BM_BuildRequest(benchmark::State& state) {
  StartRuntimeOnce();
  auto main = base::threading::LooperThread::MainLooper();
  const std::string url = Server().Url();
  Signal signal;
  for (auto _ : state) {
    main->PostTask(FROM_HERE, [&] {
      for (int i = 0; i < 100; ++i) {
        auto request = kevda::cgi::HttpRequestBuilder()
                           .SetUrl(url)
                           .SetHttpsOnly(false)
                           .Build();
        benchmark::DoNotOptimize(request);
      }
      signal.Notify(true);
    });
    signal.Wait();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

BENCHMARK(BM_BuildRequest)->UseRealTime();
BENCHMARK(BM_BareHttpClient)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApiClient)
    ->ArgName("log_level")
    ->Arg(6)
    ->Arg(3)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
