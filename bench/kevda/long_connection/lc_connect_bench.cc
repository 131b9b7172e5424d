// How long a long-connection attempt takes to be authenticated, over each
// kind the connection strategy may choose: QUIC (kind 6, through the QUIC
// echo peer's relay to the Python frame peer) and TLS over TCP (kind 3, to
// the same Python frame peer serving TLS). Each attempt makes the channel
// the service makes (CreatePbChannel, the application's builder and the
// global resolver) on an IO looper, calls Connect and waits for the
// connected state, which the channel reports once the bind is accepted.
//
// The two kinds alternate attempt by attempt (bench/alternated_runs.h), 50
// attempts each unless --benchmark_repetitions says otherwise; at the end
// each kind's median and min-max are printed with the ratio QUIC / TLS
// (target: at most 2).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/net/connection_builders.h"
#include "kevda/net/quic/quic_net_connection_impl.h"
#include "kevda/signal/pb_channel_impl.h"
#include "long_connection/lc_peer_for_test.h"
#include "quic_echo/quic_echo_peer.h"
#include "util/file/temp_dir_for_test.h"

namespace {

constexpr char kToken[] = "bench-token";
constexpr int kAttempts = 50;
constexpr int32_t kQuicKind = 6;
constexpr int32_t kTcpKind = 3;

using kevda::signal::ChannelClient;

struct Setup {
  Setup() {
    ok = base::net::test::MakeTestCertificates(certs.path(), "lcconn",
                                               "127.0.0.1") &&
         base::net::AddTrustedCaFile(certs.Path("lcconn_ca.pem"));
    if (!ok)
      return;
    base::threading::LooperThread::InitializeLoopers("bench", {});
    kevda::RuntimePrepareConfig prepare;
    prepare.log_level = 6;  // what release builds log at
    prepare.log_dir = runtime_dir.Path("logs");
    kevda::Runtime::PrepareRuntime(prepare);
    kevda::RuntimeStartupConfig startup;
    startup.app_directory = runtime_dir.Path("app");
    startup.temp_directory = runtime_dir.Path("tmp");
    kevda::Runtime::StartupRuntime(startup);

    const std::string plan = std::string(R"({"token":")") + kToken + R"("})";
    tls_peer = std::make_unique<::test::LongConnectionPeer>(
        tls_dir.path(), certs.Path("lcconn_cert.pem"),
        certs.Path("lcconn_key.pem"));
    tls_peer->SetPlan(plan);
    plain_peer = std::make_unique<::test::LongConnectionPeer>(plain_dir.path());
    plain_peer->SetPlan(plan);
    ::test::QuicEchoPeer::Options options;
    options.alpn = kevda::net::kQuicNetConnectionAlpn;
    options.cert_file = certs.Path("lcconn_cert.pem");
    options.key_file = certs.Path("lcconn_key.pem");
    options.behaviour = ::test::QuicEchoPeer::Behaviour::kRelay;
    options.relay_port = plain_peer->port();
    relay = std::make_unique<::test::QuicEchoPeer>(options);
    io = base::threading::LooperThread::IOLooper();
    ok = tls_peer->port() > 0 && plain_peer->port() > 0 && relay->port() > 0 &&
         io;
  }

  util::file::TempDirForTest certs;
  util::file::TempDirForTest runtime_dir;
  util::file::TempDirForTest tls_dir;
  util::file::TempDirForTest plain_dir;
  std::unique_ptr<::test::LongConnectionPeer> tls_peer;
  std::unique_ptr<::test::LongConnectionPeer> plain_peer;
  std::unique_ptr<::test::QuicEchoPeer> relay;
  std::shared_ptr<base::threading::Looper> io;
  bool ok = false;
};

Setup& TheSetup() {
  static auto* setup = new Setup();
  return *setup;
}

// Waits for the channel's connected (or disconnected) state.
class Waiter : public ChannelClient::Delegate {
 public:
  void OnStateChange(kevda::signal::ChannelState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == kevda::signal::kChannelConnected)
      connected_ = true;
    else if (state == kevda::signal::kChannelDisconnected)
      ended_ = true;
    changed_.notify_all();
  }
  bool OnIncomingData(int32_t,
                      int32_t,
                      const std::string&,
                      const std::string&,
                      const std::string&) override {
    return true;
  }
  int32_t HandleSSLVerify(int32_t,
                          const std::string&,
                          const std::string&,
                          const std::tm&) override {
    return 0;
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return connected_ || ended_; });
    return connected_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool ended_ = false;
};

std::vector<double>& Times(int32_t kind) {
  static std::vector<double> quic, tls;
  return kind == kQuicKind ? quic : tls;
}

template <typename F>
void OnIo(F&& work) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  TheSetup().io->PostTask(FROM_HERE, [&] {
    work();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done_cv.wait(lock, [&] { return done; });
}

void Attempt(benchmark::State& state, int32_t kind) {
  Setup& setup = TheSetup();
  if (!setup.ok) {
    state.SkipWithError("the peers did not start");
    return;
  }
  const int port =
      kind == kQuicKind ? setup.relay->port() : setup.tls_peer->port();
  for (auto _ : state) {
    Waiter waiter;
    std::unique_ptr<ChannelClient> channel;
    const auto start = std::chrono::steady_clock::now();
    OnIo([&] {
      channel = kevda::signal::CreatePbChannel(
          "127.0.0.1", port, 1, &waiter, nullptr, kind,
          kevda::net::ConnectionBuilder::Create(2), nullptr);
      kevda::signal::AuthInfo auth;
      auth.uid = "bench-user";
      auth.token = kToken;
      auth.source = "web";
      channel->Connect(auth, kevda::signal::DeviceInfo());
    });
    const bool connected = waiter.Wait();
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    OnIo([&] {
      channel->ResetDelegate();
      channel->Disconnect();
      channel.reset();
    });
    if (!connected) {
      state.SkipWithError("the attempt was not authenticated");
      return;
    }
    state.SetIterationTime(ms / 1000);
    Times(kind).push_back(ms);
  }
}

void BM_Quic(benchmark::State& state) {
  Attempt(state, kQuicKind);
}

void BM_Tls(benchmark::State& state) {
  Attempt(state, kTcpKind);
}

void PrintSummary() {
  auto describe = [](std::vector<double> ms, double* median) {
    if (ms.empty())
      return std::string("no attempts");
    std::sort(ms.begin(), ms.end());
    *median = ms[ms.size() / 2];
    char line[128];
    std::snprintf(line, sizeof(line),
                  "median %.2f ms (%.2f-%.2f), %zu attempts", *median,
                  ms.front(), ms.back(), ms.size());
    return std::string(line);
  };
  double quic = 0, tls = 0;
  const std::string q = describe(Times(kQuicKind), &quic);
  const std::string t = describe(Times(kTcpKind), &tls);
  std::printf(
      "\nConnect to authenticated:\n  QUIC via relay: %s\n  TLS over TCP:   "
      "%s\n"
      "  ratio QUIC / TLS %.2f (target: at most 2)\n",
      q.c_str(), t.c_str(), tls > 0 ? quic / tls : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string rounds = "--benchmark_repetitions=" + std::to_string(kAttempts);
  bool given = false;
  for (int i = 1; i < argc; ++i)
    given = given || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!given)
    args.push_back(rounds.data());
  alternated_runs::Comparison connect;
  connect.name = "LongConnectionConnect";
  connect.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
  };
  connect.sides = {{"quic_relay", BM_Quic}, {"tls_tcp", BM_Tls}};
  alternated_runs::Add(connect);
  int count = static_cast<int>(args.size());
  const int result = alternated_runs::Main(count, args.data(), [] {});
  PrintSummary();
  // The runtime and the peers are left to the process's end: the peers
  // stop when their standard input closes. Their folders go first.
  std::fflush(stdout);
  util::file::RemoveFoldersBeforeExitForTest();
  _exit(result);
}
