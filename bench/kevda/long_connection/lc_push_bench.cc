// A push's road over the long connection: from the peer's write on a TLS
// socket on 127.0.0.1 to the subscriber's call on kevda's main looper (its
// own thread, as in the application), beside a minimal OpenSSL client that
// reads and frames the same stream in one loop.
//
// Each round the peer (tests/peers/long_connection/lc_peer.py) writes 1,000
// pushes of 1 KB, each stamped with the CLOCK_MONOTONIC time of its write;
// each side takes now minus that stamp for every push. Two forms: a burst
// (written back to back, so a push also waits behind the ones before it)
// and spaced pushes (1 ms apart, the road of one push alone). The rounds
// alternate (bench/alternated_runs.h); at the end the median and 99th
// percentile of every push of each side and form are printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alternated_runs.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/signal_service_impl.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "long_connection/lc_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace {

constexpr int kPushes = 1000;
constexpr int kBodySize = 1024;
constexpr char kKey[] = "bench_push";
constexpr char kToken[] = "bench-token";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t StampOf(const std::string& body) {
  if (body.size() < 8)
    return 0;
  uint64_t stamp = 0;
  for (int i = 0; i < 8; ++i)
    stamp = (stamp << 8) | static_cast<unsigned char>(body[i]);
  return static_cast<int64_t>(stamp);
}

// The latencies of one side: this round's and every round's.
class Collector {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    round_.clear();
  }
  void Add(int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    round_.push_back(ns);
    all_.push_back(ns);
  }
  size_t RoundCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return round_.size();
  }
  std::vector<int64_t> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> round_;
  std::vector<int64_t> all_;
};

// The form the running round writes: the gap between pushes, and so the
// collectors its latencies go to.
std::atomic<int> g_gap_us{0};
constexpr int kSpacedGapUs = 1000;

Collector& Ours() {
  static Collector burst, spaced;
  return g_gap_us.load() ? spaced : burst;
}
Collector& Minimal() {
  static Collector burst, spaced;
  return g_gap_us.load() ? spaced : burst;
}

struct Certificates {
  Certificates() {
    ok = base::net::test::MakeTestCertificates(dir.path(), "lcbench",
                                               "127.0.0.1") &&
         base::net::AddTrustedCaFile(dir.Path("lcbench_ca.pem"));
  }
  util::file::TempDirForTest dir;
  bool ok = false;
};

Certificates& Certs() {
  static auto* certs = new Certificates();
  return *certs;
}

std::unique_ptr<::test::LongConnectionPeer> MakePeer(
    util::file::TempDirForTest& dir) {
  auto peer = std::make_unique<::test::LongConnectionPeer>(
      dir.path(), Certs().dir.Path("lcbench_cert.pem"),
      Certs().dir.Path("lcbench_key.pem"));
  peer->SetPlan(std::string(R"({"token":")") + kToken + R"("})");
  return peer;
}

std::string BurstCommand(const std::string& prefix) {
  return std::string(R"({"burst":{"cmd":")") + kKey + R"(","count":)" +
         std::to_string(kPushes) + R"(,"size":)" + std::to_string(kBodySize) +
         R"(,"prefix":")" + prefix + R"(","gap_us":)" +
         std::to_string(g_gap_us.load()) + "}}";
}

bool WaitFor(Collector& collector) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (collector.RoundCount() < static_cast<size_t>(kPushes)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// --- Ours: the application's long connection, signed in. ---

class BenchSubscriber : public kevda::signal::SignalService::Subscriber {
 public:
  bool OnSubscriptionResult(
      const std::string&,
      std::shared_ptr<kevda::signal::PbPacket> packet) override {
    Ours().Add(NowNs() - StampOf(packet->body));
    return true;
  }
};

struct OursSide {
  OursSide() : peer(MakePeer(dir)) {
    kevda::utils::NetSettings settings;
    const std::string host = "127.0.0.1:" + std::to_string(peer->port());
    settings.production = {"127.0.0.1:9", "127.0.0.1:9", host, host, ""};
    kevda::utils::SetNetSettingsForTest(settings);
    base::threading::LooperThread::InitializeLoopers("bench", {});
    kevda::RuntimePrepareConfig prepare;
    prepare.log_level = 6;  // what release builds log at
    prepare.log_dir = runtime_dir.Path("logs");
    kevda::Runtime::PrepareRuntime(prepare);
    kevda::RuntimeStartupConfig startup;
    startup.app_directory = runtime_dir.Path("app");
    startup.temp_directory = runtime_dir.Path("tmp");
    kevda::Runtime::StartupRuntime(startup);
    auto* service = kevda::signal::QuerySignalServiceImpl();
    if (!service)
      return;
    std::promise<void> subscribed;
    base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
      service->Subscribe(nullptr, {kKey}, &subscriber);
      subscribed.set_value();
    });
    subscribed.get_future().wait();
    base::variant::Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "bench-user";
    info["token"] = kToken;
    kevda::PlatformLoginSucceeded(info);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service->GetState() != kevda::signal::kConnected &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready = service->GetState() == kevda::signal::kConnected;
  }

  util::file::TempDirForTest dir;
  util::file::TempDirForTest runtime_dir;
  std::unique_ptr<::test::LongConnectionPeer> peer;
  BenchSubscriber subscriber;
  bool ready = false;
};

OursSide& OursRuntime() {
  static auto* side = new OursSide();
  return *side;
}

// --- The minimal client: one TLS socket, one loop that frames. ---

class MinimalClient {
 public:
  explicit MinimalClient(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(
        ctx_, Certs().dir.Path("lcbench_ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
      return;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1)
      return;
    vrpc::tavelin::conn_common::AuthBindReq req;
    req.mutable_auth_info()->set_uid("bench-user");
    req.mutable_auth_info()->set_source("web");
    req.mutable_auth_info()->set_token(kToken);
    SendFrame("auth-bind", req.SerializeAsString());
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~MinimalClient() {
    stop_ = true;
    if (fd_ >= 0)
      shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable())
      reader_.join();
    if (ssl_)
      SSL_free(ssl_);
    if (fd_ >= 0)
      close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool authenticated() const { return authenticated_.load(); }

 private:
  void SendFrame(const std::string& cmd, const std::string& body) {
    vrpc::tavelin::conn_common::Head head;
    head.set_cmd(cmd);
    head.set_msg_id("auth");
    head.set_module("conn_access");
    const std::string h = head.SerializeAsString();
    std::string frame(8, '\0');
    frame[0] = static_cast<char>(0x86);
    frame[1] = static_cast<char>(0xbb);
    frame[2] = static_cast<char>(h.size() >> 8);
    frame[3] = static_cast<char>(h.size());
    for (int i = 0; i < 4; ++i)
      frame[4 + i] = static_cast<char>(body.size() >> (24 - 8 * i));
    frame += h + body;
    SSL_write(ssl_, frame.data(), static_cast<int>(frame.size()));
  }

  void ReadLoop() {
    std::string buffer;
    char chunk[65536];
    vrpc::tavelin::conn_common::Head head;
    while (!stop_) {
      const int n = SSL_read(ssl_, chunk, sizeof(chunk));
      if (n <= 0)
        return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t at = 0;
      while (buffer.size() - at >= 8) {
        const auto* p =
            reinterpret_cast<const unsigned char*>(buffer.data()) + at;
        const size_t head_len = (size_t{p[2]} << 8) | p[3];
        const size_t body_len = (size_t{p[4]} << 24) | (size_t{p[5]} << 16) |
                                (size_t{p[6]} << 8) | p[7];
        if (buffer.size() - at < 8 + head_len + body_len)
          break;
        head.ParseFromArray(p + 8, static_cast<int>(head_len));
        if (head.cmd_type() == 2 && head.cmd() == kKey) {
          Minimal().Add(NowNs() - StampOf(buffer.substr(at + 8 + head_len, 8)));
        } else if (head.cmd_type() == 1 && head.cmd() == "auth-bind") {
          authenticated_ = true;
        }
        at += 8 + head_len + body_len;
      }
      buffer.erase(0, at);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> authenticated_{false};
};

struct MinimalSide {
  MinimalSide() : peer(MakePeer(dir)), client(peer->port()) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client.authenticated() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ready = client.authenticated();
  }
  util::file::TempDirForTest dir;
  std::unique_ptr<::test::LongConnectionPeer> peer;
  MinimalClient client;
  bool ready = false;
};

MinimalSide& MinimalRuntime() {
  static auto* side = new MinimalSide();
  return *side;
}

int g_round = 0;

void RunBurst(benchmark::State& state,
              ::test::LongConnectionPeer& peer,
              Collector& collector) {
  for (auto _ : state) {
    collector.Reset();
    if (!peer.Control(BurstCommand("r" + std::to_string(++g_round) + "-")) ||
        !WaitFor(collector)) {
      state.SkipWithError("the pushes did not all arrive");
      return;
    }
  }
}

void BM_Ours(benchmark::State& state) {
  if (!Certs().ok || !OursRuntime().ready) {
    state.SkipWithError("no connected long connection");
    return;
  }
  RunBurst(state, *OursRuntime().peer, Ours());
}

void BM_Minimal(benchmark::State& state) {
  if (!Certs().ok || !MinimalRuntime().ready) {
    state.SkipWithError("the minimal client did not authenticate");
    return;
  }
  RunBurst(state, *MinimalRuntime().peer, Minimal());
}

// The spaced form of either side.
template <void (*Side)(benchmark::State&)>
void Spaced(benchmark::State& state) {
  g_gap_us = kSpacedGapUs;
  Side(state);
  g_gap_us = 0;
}

double Percentile(std::vector<int64_t> ns, double q) {
  if (ns.empty())
    return 0;
  std::sort(ns.begin(), ns.end());
  const size_t at =
      std::min(ns.size() - 1, static_cast<size_t>(q * (ns.size() - 1) + 0.5));
  return static_cast<double>(ns[at]) / 1e6;
}

void PrintLatencies(int gap_us, const char* form) {
  g_gap_us = gap_us;
  const auto ours = Ours().All();
  const auto minimal = Minimal().All();
  g_gap_us = 0;
  std::printf(
      "\nPush latency, %s, peer write to call (%zu / %zu pushes):\n"
      "  ours (subscriber on the main looper): median %.3f ms, p99 %.3f ms\n"
      "  minimal OpenSSL client:               median %.3f ms, p99 %.3f ms\n"
      "  median difference %.3f ms (target: at most 1 ms)\n",
      form, ours.size(), minimal.size(), Percentile(ours, 0.5),
      Percentile(ours, 0.99), Percentile(minimal, 0.5),
      Percentile(minimal, 0.99),
      Percentile(ours, 0.5) - Percentile(minimal, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison burst;
  burst.name = "LongConnectionPushes";
  burst.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  };
  burst.sides = {{"ours", BM_Ours}, {"minimal_openssl", BM_Minimal}};
  alternated_runs::Add(burst);
  alternated_runs::Comparison spaced = burst;
  spaced.name = "LongConnectionSpacedPushes";
  spaced.sides = {{"ours", Spaced<BM_Ours>},
                  {"minimal_openssl", Spaced<BM_Minimal>}};
  alternated_runs::Add(spaced);
  const int result = alternated_runs::Main(argc, argv, [] {});
  PrintLatencies(0, "burst");
  PrintLatencies(kSpacedGapUs, "pushes 1 ms apart");
  // The runtime and the peers are left to the process's end: the peers
  // stop when their standard input closes. Their folders go first.
  std::fflush(stdout);
  util::file::RemoveFoldersBeforeExitForTest();
  _exit(result);
}
