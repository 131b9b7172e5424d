// Fail-over lookups and the host interceptor as every DNS lookup and every
// request meets them: 8 reading threads while one writer keeps replacing the
// tables, far more often than a server ever sends new ones. The peer is the
// same lookup on a table under std::shared_mutex (glibc's reader-preferring
// lock). Then the ranking of a host's 16 addresses, next to a ranking with a
// cheap random source, a plain copy of the list and one draw of the default
// random source, which dominates the ranking.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/net/internal/http_pool.h"
#include "kevda/net/dns/ip_sorter.h"
#include "kevda/net/fail_over/fail_over_ip_manager.h"

namespace {

using kevda::net::IPItem;
using kevda::net::IPSorter;
using kevda::net::fail_over::FailOverIpManager;

constexpr char kExactHost[] = "api.exact.test";
constexpr char kRuleHost[] = "x.cdn.rule.test";
constexpr auto kWriterPause = std::chrono::microseconds(100);

FailOverIpManager::FailOverTable MakeFailOverTable(int version) {
  FailOverIpManager::FailOverTable table;
  const std::string v = std::to_string(version % 200);
  table[kExactHost] = {"192.0.2." + v, "2001:db8::" + v};
  table["*.rule.test"] = {"198.51.100.1", "198.51.100.2"};
  table["*.cdn.rule.test"] = {"198.51.100." + v};
  for (int i = 0; i < 8; ++i) {
    table["host" + std::to_string(i) + ".test"] = {"203.0.113." + v};
    table["*.zone" + std::to_string(i) + ".test"] = {"203.0.113.1"};
  }
  return table;
}

FailOverIpManager::BackupHostTable MakeBackupTable(int version) {
  FailOverIpManager::BackupHostTable table;
  for (int i = 0; i < 16; ++i) {
    table["host" + std::to_string(i) + ".test"] =
        "backup" + std::to_string((i + version) % 16) + ".test";
  }
  return table;
}

// The peer: the same tables and walk under std::shared_mutex.
class PeerTables {
 public:
  void Load(const FailOverIpManager::FailOverTable& table) {
    std::unordered_map<std::string, std::vector<IPItem>> exact;
    std::map<std::string, std::vector<IPItem>> rules;
    for (const auto& [pattern, addresses] : table) {
      std::vector<IPItem> items;
      for (const auto& address : addresses)
        items.push_back({address, kevda::net::kIPSourceStatic, pattern});
      if (pattern.starts_with("*."))
        rules[pattern.substr(2)] = std::move(items);
      else
        exact[pattern] = std::move(items);
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    exact_.swap(exact);
    rules_.swap(rules);
  }
  void SetBackup(const FailOverIpManager::BackupHostTable& table) {
    auto copy = table;
    std::unique_lock<std::shared_mutex> lock(backup_mutex_);
    backup_.swap(copy);
  }
  std::vector<IPItem> Get(const std::string& host) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (auto it = exact_.find(host); it != exact_.end())
      return it->second;
    const std::vector<IPItem>* best = nullptr;
    size_t length = 0;
    for (const auto& [key, items] : rules_) {
      if ((!best || key.size() > length) && host.ends_with(key) &&
          (host.size() == key.size() ||
           host[host.size() - key.size() - 1] == '.')) {
        best = &items;
        length = key.size();
      }
    }
    return best ? *best : std::vector<IPItem>();
  }
  std::string Intercept(const std::string& host) {
    std::shared_lock<std::shared_mutex> lock(backup_mutex_);
    auto it = backup_.find(host);
    return it != backup_.end() && !it->second.empty() ? it->second : host;
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::vector<IPItem>> exact_;
  std::map<std::string, std::vector<IPItem>> rules_;
  std::shared_mutex backup_mutex_;
  FailOverIpManager::BackupHostTable backup_;
};

PeerTables* Peer() {
  static PeerTables peer;
  return &peer;
}

// One writer for the whole of a benchmark run: started before its reading
// threads, stopped after them.
std::atomic<bool> g_writer_stop{false};
std::thread g_writer;

template <typename Write>
void StartWriter(Write write) {
  g_writer_stop = false;
  g_writer = std::thread([write] {
    for (int version = 0; !g_writer_stop.load(); ++version) {
      write(version);
      std::this_thread::sleep_for(kWriterPause);
    }
  });
}

void StopWriter(const benchmark::State&) {
  g_writer_stop = true;
  if (g_writer.joinable())
    g_writer.join();
}

void StartManagerFailOverWriter(const benchmark::State&) {
  FailOverIpManager::GetInstance()->LoadFailOverIp(MakeFailOverTable(0));
  StartWriter([](int version) {
    FailOverIpManager::GetInstance()->LoadFailOverIp(
        MakeFailOverTable(version));
  });
}

void StartPeerFailOverWriter(const benchmark::State&) {
  Peer()->Load(MakeFailOverTable(0));
  StartWriter([](int version) { Peer()->Load(MakeFailOverTable(version)); });
}

void StartManagerBackupWriter(const benchmark::State&) {
  FailOverIpManager::GetInstance()->SetBackupHosts(MakeBackupTable(0));
  StartWriter([](int version) {
    FailOverIpManager::GetInstance()->SetBackupHosts(MakeBackupTable(version));
  });
}

void StartPeerBackupWriter(const benchmark::State&) {
  Peer()->SetBackup(MakeBackupTable(0));
  StartWriter([](int version) { Peer()->SetBackup(MakeBackupTable(version)); });
}

// Half the reads hit an exact entry, half walk the rules.
void BM_GetFailOverIp(benchmark::State& state) {
  auto* manager = FailOverIpManager::GetInstance();
  const std::string hosts[] = {kExactHost, kRuleHost};
  size_t n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(manager->GetFailOverIp(hosts[n++ & 1]));
}

void BM_GetFailOverIp_SharedMutexPeer(benchmark::State& state) {
  const std::string hosts[] = {kExactHost, kRuleHost};
  size_t n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(Peer()->Get(hosts[n++ & 1]));
}

// Through the base layer, as the HTTP client calls it for every request.
void BM_HostInterceptor(benchmark::State& state) {
  FailOverIpManager::GetInstance();
  const std::string hosts[] = {"host3.test", "unmapped.test"};
  size_t n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        base::net::internal::InterceptHost(hosts[n++ & 1]));
}

void BM_HostInterceptor_SharedMutexPeer(benchmark::State& state) {
  const std::string hosts[] = {"host3.test", "unmapped.test"};
  size_t n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(Peer()->Intercept(hosts[n++ & 1]));
}

#define READERS_AND_A_WRITER(bench, start) \
  BENCHMARK(bench)                         \
      ->Threads(8)                         \
      ->Setup(start)                       \
      ->Teardown(StopWriter)               \
      ->Repetitions(5)                     \
      ->ReportAggregatesOnly(true)

READERS_AND_A_WRITER(BM_GetFailOverIp, StartManagerFailOverWriter);
READERS_AND_A_WRITER(BM_GetFailOverIp_SharedMutexPeer, StartPeerFailOverWriter);
READERS_AND_A_WRITER(BM_HostInterceptor, StartManagerBackupWriter);
READERS_AND_A_WRITER(BM_HostInterceptor_SharedMutexPeer, StartPeerBackupWriter);

// 16 addresses: four of each kind (HTTP or system, IPv6 or IPv4), plus two
// anycast ones. Each merge re-ranks the whole list.
std::vector<IPItem> SixteenAddresses() {
  std::vector<IPItem> items;
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    items.push_back({"2001:db8::" + n, kevda::net::kIPSourceHttp, "r.test"});
    items.push_back({"192.0.2." + n, kevda::net::kIPSourceHttp, "r.test"});
    items.push_back({"2001:db8::1:" + n, kevda::net::kIPSourceLocal, "r.test"});
    items.push_back({"198.51.100." + n, kevda::net::kIPSourceLocal, "r.test"});
  }
  return items;
}

IPSorter::AnycastSource TwoAnycast() {
  return [](const std::string&) {
    return std::vector<std::string>{"203.0.113.1", "203.0.113.2"};
  };
}

void BM_Resort16(benchmark::State& state) {
  FailOverIpManager::GetInstance()->ClearFailOverIp();
  IPSorter sorter("r.test", {}, TwoAnycast());
  sorter.AddAddress(SixteenAddresses());
  for (auto _ : state)
    sorter.AddAddress({});
}
BENCHMARK(BM_Resort16);

void BM_CopyIpList16Peer(benchmark::State& state) {
  IPSorter sorter("r.test", {}, TwoAnycast());
  FailOverIpManager::GetInstance()->ClearFailOverIp();
  sorter.AddAddress(SixteenAddresses());
  for (auto _ : state)
    benchmark::DoNotOptimize(sorter.GetIpList());
}
BENCHMARK(BM_CopyIpList16Peer);

}  // namespace
