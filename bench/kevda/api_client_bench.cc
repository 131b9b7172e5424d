// The latency the API client adds to the bare HTTP client: one GET at a time
// on a kept-alive HTTPS connection to a small in-process HTTP/1.1 server on
// 127.0.0.1 (a test CA of the benchmark's own, trusted the way the
// application is told of a private CA), once through the base client alone
// (answer on the IO looper) and once through a request builder and scope
// (queued per host, answer parsed and handed over on the main looper).
//
// The two sides alternate request by request in one run (the first of each
// pair flips every pair), with the same request settings on the wire as the
// API road gives its base request (HTTPS only, no redirects, its time-outs,
// kept alive), and both clients live on the IO looper, so they take turns on
// the same pooled TLS connection: neither side pays a handshake in the timed
// loop ("connections_made" counts any connection the server accepted
// there). Latency is measured where the caller stands: from the call that
// sends to the delegate call or callback that answers, on their own threads,
// so that waking the benchmark's thread is left out of both.
//
// Counters: "ours_us" and "peer_us", the medians of all requests of a side;
// the pairs are cut into 7 rounds in order, and "ratio" is the median of the
// rounds' ours / peer median ratios, with "ratio_min" and "ratio_max".
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/location.h"
#include "base/log/log.h"
#include "base/net/http_client.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/runtime/runtime.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the API road gives every base request (cgi_request_impl.cc), for the
// peer to send the same.
constexpr uint64_t kApiTimeoutMs = 30000;
constexpr int kRounds = 7;

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and a server certificate it signed for 127.0.0.1 in `dir` (EC keys,
// made in a few milliseconds, as the API tests make theirs): "api_ca.pem",
// "api_cert.pem", "api_key.pem". The CA's name is the process's own, since
// the trust store finds issuers by name.
bool MakeCertificate(const std::string& dir) {
  const std::string p = dir + "/api";
  std::ofstream(p + ".ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::string ec =
      " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  return Run("openssl req -x509" + ec + " -days 2 -subj /CN=kevda-bench-ca-" +
             std::to_string(getpid()) + " -keyout " + p + "_ca_key.pem -out " +
             p + "_ca.pem") &&
         Run("openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + p +
             "_key.pem -out " + p + ".csr") &&
         Run("openssl x509 -req -in " + p + ".csr -CA " + p +
             "_ca.pem -CAkey " + p + "_ca_key.pem -CAcreateserial -days 2" +
             " -extfile " + p + ".ext -out " + p + "_cert.pem");
}

// HTTPS on 127.0.0.1 with the certificate above, its CA trusted by the base
// library. One thread per connection; the answer is one prebuilt write, so
// that it leaves in one TLS record.
class LocalServer {
 public:
  LocalServer() {
    char dir_template[] = "/tmp/kevda_bench_certs_XXXXXX";
    if (!mkdtemp(dir_template))
      return;
    dir_ = dir_template;
    // The server lives as long as the process (its threads are detached);
    // its files go at exit. They stay until then: transports with a TLS
    // stack of their own read the trusted CA files again.
    static const std::string* dir = new std::string(dir_);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    if (!MakeCertificate(dir_) ||
        !base::net::AddTrustedCaFile(dir_ + "/api_ca.pem"))
      return;
    boost::system::error_code ec;
    context_.use_certificate_chain_file(dir_ + "/api_cert.pem", ec);
    if (!ec)
      context_.use_private_key_file(dir_ + "/api_key.pem", ssl::context::pem,
                                    ec);
    if (ec)
      return;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { Accept(); }).detach();
  }
  bool ready() const { return port_ != 0; }
  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/api/bench";
  }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void Accept() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec)
        return;
      connections_.fetch_add(1);
      std::thread([this, socket = std::move(socket)]() mutable {
        Serve(std::move(socket));
      }).detach();
    }
  }
  void Serve(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    ssl::stream<tcp::socket> stream(std::move(socket), context_);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec)
      return;
    static const std::string kAnswer = [] {
      const std::string body =
          R"({"code": 0, "message": "ok", "data": {"a": 1}})";
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::empty_body> request;
      http::read(stream, buffer, request, ec);
      if (ec)
        return;
      asio::write(stream, asio::buffer(kAnswer), ec);
      if (ec || !request.keep_alive())
        return;
    }
  }

  std::string dir_;
  ssl::context context_{ssl::context::tls_server};
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  int port_ = 0;
  std::atomic<int> connections_{0};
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
  double ElapsedUs() const {
    return std::chrono::duration<double, std::micro>(end - start).count();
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

// What StartRuntimeOnce made, for main to stop and remove.
struct StartedRuntime {
  bool started = false;
  std::string dir;  // made under /tmp; empty when it could not be
};
StartedRuntime& Started() {
  static StartedRuntime started;
  return started;
}

// The process-wide loopers and a started runtime, made once.
void StartRuntimeOnce() {
  static bool started = [] {
    base::threading::LooperThread::InitializeLoopers("bench", {});
    char dir_template[] = "/tmp/kevda_bench_XXXXXX";
    Started().dir = mkdtemp(dir_template) ? dir_template : "";
    const std::string dir = Started().dir.empty() ? "/tmp" : Started().dir;
    kevda::RuntimePrepareConfig prepare;
    // The level release builds log at: their log lines are part of the cost.
    prepare.log_level = 6;
    prepare.log_dir = dir + "/logs";
    kevda::Runtime::PrepareRuntime(prepare);
    kevda::RuntimeStartupConfig startup;
    startup.app_directory = dir + "/app";
    startup.temp_directory = dir + "/tmp";
    kevda::Runtime::StartupRuntime(startup);
    Started().started = true;
    return true;
  }();
  (void)started;
}

double Median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The peer: the base client alone, with the request settings the API road
// gives its base request.
class BareSide {
 public:
  BareSide()
      : delegate_(&signal_),
        client_(base::net::CreateHttpClient(
            base::threading::LooperThread::IOLooper(),
            &delegate_,
            nullptr)) {}
  ~BareSide() { client_.reset(); }

  // One request; false when it failed.
  bool Send(const std::string& url, double* latency_us) {
    signal_.start = Clock::now();
    auto request =
        base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
    request->SetConnectTimeout(kApiTimeoutMs);
    request->SetReadTimeout(kApiTimeoutMs);
    request->SetHttpsOnly(true);
    request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
    if (!client_->Execute(std::move(request)) || !signal_.Wait())
      return false;
    *latency_us = signal_.ElapsedUs();
    return true;
  }

 private:
  Signal signal_;
  BareDelegate delegate_;
  std::unique_ptr<base::net::HttpClient> client_;
};

// Ours: a built request sent through a scope, both on the main looper.
class ApiSide {
 public:
  ApiSide() : main_(base::threading::LooperThread::MainLooper()) {
    main_->PostTask(FROM_HERE, [this] {
      scope_ = std::make_unique<kevda::cgi::HttpRequestScope>();
      signal_.Notify(true);
    });
    signal_.Wait();
  }
  ~ApiSide() {
    main_->PostTask(FROM_HERE, [this] {
      scope_.reset();
      signal_.Notify(true);
    });
    signal_.Wait();
  }

  bool Send(const std::string& url, double* latency_us) {
    main_->PostTask(FROM_HERE, [this, &url] {
      signal_.start = Clock::now();
      auto request = kevda::cgi::HttpRequestBuilder().SetUrl(url).Build();
      scope_->SendRequest(
          std::move(request),
          [this](const kevda::cgi::HttpResponse& response) {
            signal_.Answer(response.status_code == 200 && response.code == 0);
          },
          nullptr);
    });
    if (!signal_.Wait())
      return false;
    *latency_us = signal_.ElapsedUs();
    return true;
  }

 private:
  std::shared_ptr<base::threading::Looper> main_;
  Signal signal_;
  std::unique_ptr<kevda::cgi::HttpRequestScope> scope_;
};

void BM_ApiRequestVsBareClient(benchmark::State& state) {
  StartRuntimeOnce();
  LocalServer& server = Server();
  if (!server.ready()) {
    state.SkipWithError("no HTTPS server (openssl or certificate failed)");
    return;
  }
  // The argument is the log level: 6, release builds' own, beside 3 (errors
  // only), so that the cost of the progress lines shows in the same run.
  base::log::SetLogLevel(static_cast<int>(state.range(0)));
  const std::string url = server.Url();
  BareSide peer;
  ApiSide ours;
  // Untimed: the TLS connection is made and pooled, and both roads have run
  // once.
  double ignored = 0;
  if (!peer.Send(url, &ignored) || !ours.Send(url, &ignored)) {
    state.SkipWithError("warm-up request failed");
    base::log::SetLogLevel(6);
    return;
  }
  const int connections_before = server.connections();
  std::vector<double> ours_us;
  std::vector<double> peer_us;
  bool failed = false;
  for (auto _ : state) {
    double ours_latency = 0;
    double peer_latency = 0;
    const bool ours_first = ours_us.size() % 2 == 1;
    const bool ok =
        ours_first
            ? ours.Send(url, &ours_latency) && peer.Send(url, &peer_latency)
            : peer.Send(url, &peer_latency) && ours.Send(url, &ours_latency);
    if (!ok) {
      failed = true;
      break;
    }
    ours_us.push_back(ours_latency);
    peer_us.push_back(peer_latency);
  }
  base::log::SetLogLevel(6);
  if (failed) {
    state.SkipWithError("request failed");
    return;
  }
  state.counters["connections_made"] =
      server.connections() - connections_before;
  if (ours_us.size() < static_cast<size_t>(kRounds))
    return;
  state.counters["ours_us"] = Median(ours_us);
  state.counters["peer_us"] = Median(peer_us);
  std::vector<double> ratios;
  const size_t n = ours_us.size();
  for (int r = 0; r < kRounds; ++r) {
    const size_t begin = n * r / kRounds;
    const size_t end = n * (r + 1) / kRounds;
    const double ours_median =
        Median({ours_us.begin() + static_cast<long>(begin),
                ours_us.begin() + static_cast<long>(end)});
    const double peer_median =
        Median({peer_us.begin() + static_cast<long>(begin),
                peer_us.begin() + static_cast<long>(end)});
    if (peer_median > 0)
      ratios.push_back(ours_median / peer_median);
  }
  if (ratios.empty())
    return;
  state.counters["ratio"] = Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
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
        auto request = kevda::cgi::HttpRequestBuilder().SetUrl(url).Build();
        benchmark::DoNotOptimize(request);
      }
      signal.Notify(true);
    });
    signal.Wait();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

BENCHMARK(BM_BuildRequest)->UseRealTime();
BENCHMARK(BM_ApiRequestVsBareClient)
    ->ArgName("log_level")
    ->Arg(6)
    ->Arg(3)
    ->UseRealTime()
    ->MinTime(4.0);

}  // namespace

// kevda_bench's main (every file of bench/kevda is one program): Google
// Benchmark's, with the runtime stopped before the process
// exits (its services leave while every singleton they use is still there)
// and its folder removed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (Started().started)
    kevda::Runtime::ShutdownRuntime();
  if (!Started().dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(Started().dir, ignored);
  }
  return 0;
}
