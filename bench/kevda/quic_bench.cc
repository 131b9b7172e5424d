// HTTP/3 (kevda's HTTP/3 connection on the QUIC library) against HTTPS/1.1
// (the base layer's TCP and TLS), both through the base HTTP client to one
// Caddy on 127.0.0.1: the time to the response head on a new connection, and
// the time of a 10 MB body. Every request makes a new connection. HTTP/3 is
// our side and HTTPS/1.1 the peer; the two alternate round by round
// (alternated_runs.h), so a ratio above 1 means HTTP/3 was faster.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "alternated_runs.h"
#include "base/net/http_client.h"
#include "base/net/http_connection_pool.h"
#include "base/net/net_connection.h"
#include "base/net/resolver.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "caddy/caddy_peer_for_test.h"
#include "kevda/net/quic/h3_net_connection_impl.h"

namespace {

constexpr size_t kBigSize = 10 * 1024 * 1024;

class LoopbackResolver : public base::net::HostResolver {
 public:
  void Resolve(const std::string&, int32_t, Callback callback) override {
    callback({"127.0.0.1"}, 0);
  }
};

class H3Builder : public base::net::ConnectionBuilder {
 public:
  std::shared_ptr<base::net::NetConnection> CreateConnection(
      std::shared_ptr<base::net::NetConnectionProperties> properties,
      std::weak_ptr<base::net::NetConnection::Delegate> delegate) override {
    if (auto http =
            std::dynamic_pointer_cast<base::net::HttpConnectionProperties>(
                properties))
      http->http3_used = true;
    return kevda::net::H3NetConnectionImpl::Create(properties, delegate, true);
  }
};

class H3Creator : public base::net::BuilderCreator {
 public:
  std::shared_ptr<base::net::ConnectionBuilder> CreateConnectionBuilder()
      override {
    return std::make_shared<H3Builder>();
  }
};

// Caddy with a small and a 10 MB file, started once.
struct Server {
  Server() {
    dir = std::filesystem::temp_directory_path() /
          ("quic_bench_" + std::to_string(getpid()));
    caddy = std::make_unique<test::CaddyPeer>(dir, 0, 0);
    if (!caddy->ready())
      return;
    base::net::AddTrustedCaFile(caddy->root_ca());
    std::ofstream(caddy->www_dir() + "/small.txt") << "hello";
    std::ofstream(caddy->www_dir() + "/big.bin", std::ios::binary)
        << std::string(kBigSize, 'x');
  }
  ~Server() {
    caddy.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<test::CaddyPeer> caddy;
};

Server*& ServerSlot() {
  static Server* server = nullptr;
  return server;
}

Server& GetServer() {
  Server*& server = ServerSlot();
  if (!server)
    server = new Server();
  return *server;
}

// Stops Caddy and removes its folder once every round ran.
void StopServer() {
  Server*& server = ServerSlot();
  delete server;
  server = nullptr;
}

// Times one request: to its response head and to its end.
class Timing : public base::net::HttpClient::Delegate {
 public:
  void OnResponseHeaders(base::net::HttpClient*,
                         base::net::HttpResponse*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    head_ = std::chrono::steady_clock::now();
  }
  void OnResponse(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto body = response->TakeBody())
      bytes_ += body->size();
  }
  void OnComplete(base::net::HttpClient*,
                  base::net::HttpResponse* response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto body = response->TakeBody())
      bytes_ += body->size();
    status_ = response->GetStatusCode();
    end_ = std::chrono::steady_clock::now();
    done_ = true;
    changed_.notify_all();
  }

  // Runs one GET on a new connection; false when it failed.
  bool Run(const std::shared_ptr<base::threading::Looper>& looper,
           const std::string& url) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = false;
      bytes_ = 0;
      status_ = 0;
    }
    auto client = base::net::CreateHttpClientWithHostResolver(
        looper, this, std::make_shared<LoopbackResolver>());
    auto request =
        base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, false);
    start_ = std::chrono::steady_clock::now();
    if (!client->Execute(std::move(request)))
      return false;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    return done_ && status_ == 200;
  }

  double SecondsToHead() const {
    return std::chrono::duration<double>(head_ - start_).count();
  }
  double SecondsToEnd() const {
    return std::chrono::duration<double>(end_ - start_).count();
  }
  size_t bytes() const { return bytes_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point start_, head_, end_;
  bool done_ = false;
  int32_t status_ = 0;
  size_t bytes_ = 0;
};

void UseHttp3(bool http3) {
  base::net::HttpConnectionPool::GetInstance()->InitConnectionBuilderCreator(
      http3 ? std::make_shared<H3Creator>() : nullptr);
}

void FirstByteNewConnection(benchmark::State& state, bool http3) {
  Server& server = GetServer();
  if (!server.caddy->ready()) {
    state.SkipWithError("caddy did not start");
    return;
  }
  UseHttp3(http3);
  auto looper = base::threading::LooperThread::Create("quic-bench");
  Timing timing;
  for (auto _ : state) {
    if (!timing.Run(looper, server.caddy->Url("/file/small.txt"))) {
      state.SkipWithError("request failed");
      break;
    }
    state.SetIterationTime(timing.SecondsToHead());
  }
  UseHttp3(false);
}

void Body10MB(benchmark::State& state, bool http3) {
  Server& server = GetServer();
  if (!server.caddy->ready()) {
    state.SkipWithError("caddy did not start");
    return;
  }
  UseHttp3(http3);
  auto looper = base::threading::LooperThread::Create("quic-bench");
  Timing timing;
  for (auto _ : state) {
    if (!timing.Run(looper, server.caddy->Url("/file/big.bin")) ||
        timing.bytes() != kBigSize) {
      state.SkipWithError("request failed");
      break;
    }
    state.SetIterationTime(timing.SecondsToEnd());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
  UseHttp3(false);
}

template <void (*Run)(benchmark::State&, bool), bool kHttp3>
void Side(benchmark::State& state) {
  Run(state, kHttp3);
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Add(
      {"FirstByteNewConnection",
       [](benchmark::internal::Benchmark* b) {
         b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
       },
       {{"http3", Side<FirstByteNewConnection, true>},
        {"https11", Side<FirstByteNewConnection, false>}}});
  alternated_runs::Add(
      {"Body10MB",
       [](benchmark::internal::Benchmark* b) {
         b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
       },
       {{"http3", Side<Body10MB, true>}, {"https11", Side<Body10MB, false>}}});
  return alternated_runs::Main(argc, argv, StopServer);
}
