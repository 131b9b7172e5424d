// HTTP/3 (kevda's HTTP/3 connection on the QUIC library) against HTTPS/1.1
// (the base layer's TCP and TLS), both through the base HTTP client to one
// Caddy on 127.0.0.1: the time to the response head on a new connection, and
// the time of a 10 MB body. Every request makes a new connection. HTTP/3 is
// our side and HTTPS/1.1 the peer; the sides alternate round by round
// (alternated_runs.h), so a ratio above 1 means HTTP/3 was faster.
//
// A third side is an outside HTTP/3 client against the same Caddy: Debian's
// ngtcp2 example client (package ngtcp2-client, program gtlsclient), so that
// what the server costs is told apart from what our client costs. It runs as
// a process of its own, timed from its spawn to its exit: its figures hold
// its start and, for the small file, the whole response, so they bound its
// time from above. It does not check the certificate. Without the program
// the side reports an error and the others still run.
//
// For the 10 MB body each side also gives the client's CPU per body: the
// user and system time of this process over the request (Caddy runs in a
// process of its own and is not counted) and, for the outside client, of
// its process. The end of the output lists them per side, median (min-max)
// over the rounds, with each side's ratio to HTTPS/1.1's (the cpu column of
// the comparison table is the benchmark thread's own, which only waits).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// The user and system time of this process, every thread, in ms.
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) / 1e6;
}

// Client CPU per body, one value per round, by side.
std::map<std::string, std::vector<double>>& CpuPerBody() {
  static auto* rounds = new std::map<std::string, std::vector<double>>;
  return *rounds;
}

// Keeps a round's client CPU per body and shows it beside the times.
void NoteCpuPerBody(benchmark::State& state,
                    const std::string& side,
                    double cpu_ms) {
  if (state.iterations() == 0)
    return;
  const double per_body = cpu_ms / static_cast<double>(state.iterations());
  state.counters["client_cpu_ms"] = per_body;
  CpuPerBody()[side].push_back(per_body);
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintCpuPerBody() {
  const auto& rounds = CpuPerBody();
  if (rounds.empty())
    return;
  auto peer = rounds.find("https11");
  std::printf(
      "\nClient CPU per 10 MB body (user+system of the client's process): "
      "median (min-max) ms; ratio = side / https11, per round\n");
  for (const auto& [side, values] : rounds) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    std::printf("%-14s %6zu rounds %8.2f (%.2f-%.2f) ms", side.c_str(),
                values.size(), MedianOf(values), *lo, *hi);
    if (peer != rounds.end() && side != "https11" &&
        peer->second.size() == values.size()) {
      std::vector<double> ratios;
      for (size_t i = 0; i < values.size(); ++i) {
        if (peer->second[i] > 0)
          ratios.push_back(values[i] / peer->second[i]);
      }
      if (!ratios.empty()) {
        const auto [rlo, rhi] =
            std::minmax_element(ratios.begin(), ratios.end());
        std::printf("   ratio %.2fx (%.2f-%.2f)", MedianOf(ratios), *rlo, *rhi);
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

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
  double cpu_ms = 0;
  for (auto _ : state) {
    const double cpu_before = ProcessCpuMs();
    const bool ok = timing.Run(looper, server.caddy->Url("/file/big.bin")) &&
                    timing.bytes() == kBigSize;
    cpu_ms += ProcessCpuMs() - cpu_before;
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
    state.SetIterationTime(timing.SecondsToEnd());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
  if (!state.error_occurred())
    NoteCpuPerBody(state, http3 ? "http3" : "https11", cpu_ms);
  UseHttp3(false);
}

constexpr char kOutsideClient[] = "/usr/bin/gtlsclient";

// Runs the outside client once for `path` on a new connection, saving the
// body under `dir`; the seconds from its spawn to its exit, or a negative
// value when it failed or the body it saved is not `size` bytes. `cpu_ms`
// gets the user and system time of its process.
double RunOutsideClient(const Server& server,
                        const std::string& path,
                        size_t size,
                        double& cpu_ms) {
  const std::string dir = server.dir + "/outside";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  const std::string port = std::to_string(server.caddy->port());
  const std::string download = "--download=" + dir;
  const std::string url = server.caddy->Url(path);
  std::vector<std::string> args = {kOutsideClient,
                                   "--quiet",
                                   "--exit-on-all-streams-close",
                                   "--no-quic-dump",
                                   "--no-http-dump",
                                   "--timeout=30s",
                                   download,
                                   "localhost",
                                   port,
                                   url};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, kOutsideClient, &actions, nullptr,
                                  argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  cpu_ms =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1e3;
  const std::string saved =
      dir + "/" + std::filesystem::path(path).filename().string();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::filesystem::file_size(saved, ec) != size || ec)
    return -1;
  return std::chrono::duration<double>(end - start).count();
}

void OutsideClient(benchmark::State& state,
                   const std::string& path,
                   size_t size) {
  Server& server = GetServer();
  if (!server.caddy->ready()) {
    state.SkipWithError("caddy did not start");
    return;
  }
  if (access(kOutsideClient, X_OK) != 0) {
    state.SkipWithError("no gtlsclient (Debian package ngtcp2-client)");
    return;
  }
  double cpu_ms = 0;
  for (auto _ : state) {
    double run_cpu_ms = 0;
    const double seconds = RunOutsideClient(server, path, size, run_cpu_ms);
    if (seconds < 0) {
      state.SkipWithError("outside client failed");
      break;
    }
    cpu_ms += run_cpu_ms;
    state.SetIterationTime(seconds);
  }
  if (size == kBigSize && !state.error_occurred())
    NoteCpuPerBody(state, "outside_http3", cpu_ms);
}

void OutsideFirstByte(benchmark::State& state) {
  OutsideClient(state, "/file/small.txt", 5);
}

void OutsideBody10MB(benchmark::State& state) {
  OutsideClient(state, "/file/big.bin", kBigSize);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigSize));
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
        {"https11", Side<FirstByteNewConnection, false>},
        {"outside_http3", OutsideFirstByte}}});
  alternated_runs::Add(
      {"Body10MB",
       [](benchmark::internal::Benchmark* b) {
         b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
       },
       {{"http3", Side<Body10MB, true>},
        {"https11", Side<Body10MB, false>},
        {"outside_http3", OutsideBody10MB}}});
  return alternated_runs::Main(argc, argv, [] {
    StopServer();
    PrintCpuPerBody();
  });
}
