#include "kevda/net/fail_over/fail_over_ip_manager.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/http_connection_pool.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda::net::fail_over {
namespace {

base::ScopeSingletonContext g_manager_cell;

// Whether the rule `key` covers `host`: the key itself, or the key as whole
// trailing labels. Without the dot check "b.c" would cover "ab.c", and an
// unrelated host would be sent to another domain's servers.
bool RuleCovers(const std::string& key, const std::string& host) {
  if (key.empty())
    return true;
  if (host.size() < key.size() ||
      host.compare(host.size() - key.size(), key.size(), key) != 0) {
    return false;
  }
  return host.size() == key.size() || host[host.size() - key.size() - 1] == '.';
}

std::vector<IPItem> MakeItems(const std::vector<std::string>& addresses,
                              const std::string& host) {
  std::vector<IPItem> items;
  items.reserve(addresses.size());
  for (const std::string& address : addresses)
    items.push_back(IPItem{address, kIPSourceStatic, host});
  return items;
}

}  // namespace

FailOverIpManager* FailOverIpManager::GetInstance() {
  return ScopeSingletonOf<FailOverIpManager>(
      g_manager_cell, &FailOverIpManager::Release,
      [] { return new FailOverIpManager(); });
}

void FailOverIpManager::Release(void* cell) {
  auto& context = *static_cast<base::ScopeSingletonContext*>(cell);
  ScopeCellLock lock(context);
  // Deleted under the flag: a manager made meanwhile would otherwise have its
  // interceptor removed by this one's destructor.
  delete static_cast<FailOverIpManager*>(
      std::exchange(context.instance, nullptr));
}

FailOverIpManager::FailOverIpManager() {
  base::net::SetHostInterceptor(
      [this](const std::string& host) { return InterceptHost(host); });
}

FailOverIpManager::~FailOverIpManager() {
  // Once this returns no request is inside the interceptor, which refers to
  // this manager.
  base::net::SetHostInterceptor(nullptr);
}

std::vector<IPItem> FailOverIpManager::GetFailOverIp(const std::string& host) {
  std::shared_lock<RwLock> lock(fail_over_lock_);
  if (exact_.empty() && rules_.empty())
    return {};
  if (auto it = exact_.find(host); it != exact_.end()) {
    KLOG(6) << "get fail over ip from cache: " << host;
    return it->second;
  }
  const std::vector<IPItem>* best = nullptr;
  size_t best_length = 0;
  for (const auto& [key, items] : rules_) {
    if ((best == nullptr || key.size() > best_length) &&
        RuleCovers(key, host)) {
      best = &items;
      best_length = key.size();
    }
  }
  if (best != nullptr) {
    KLOG(6) << "get fail over ip from match rule: " << host;
    return *best;
  }
  KLOG(6) << "no fail over ip for host: " << host;
  return {};
}

void FailOverIpManager::LoadFailOverIp(const FailOverTable& table) {
  // Built aside so that readers wait only for the swap.
  std::unordered_map<std::string, std::vector<IPItem>> exact;
  std::map<std::string, std::vector<IPItem>> rules;
  for (const auto& [pattern, addresses] : table) {
    std::string joined;
    for (const std::string& address : addresses)
      joined += address + ",";
    KLOG(6) << "load fail over ip: " << pattern << " -> " << joined;
    if (pattern.starts_with("*.")) {
      rules[pattern.substr(2)] = MakeItems(addresses, std::string());
    } else {
      exact[pattern] = MakeItems(addresses, pattern);
    }
  }
  std::unique_lock<RwLock> lock(fail_over_lock_);
  exact_.swap(exact);
  rules_.swap(rules);
}

void FailOverIpManager::ClearFailOverIp() {
  std::unique_lock<RwLock> lock(fail_over_lock_);
  rules_.clear();
  exact_.clear();
}

void FailOverIpManager::SetBackupHosts(const BackupHostTable& hosts) {
  BackupHostTable copy = hosts;
  {
    std::unique_lock<RwLock> lock(backup_lock_);
    backup_hosts_.swap(copy);
  }
  // The old table is freed here, outside the lock.
}

std::string FailOverIpManager::InterceptHost(const std::string& host) {
  std::shared_lock<RwLock> lock(backup_lock_);
  if (auto it = backup_hosts_.find(host);
      it != backup_hosts_.end() && !it->second.empty()) {
    return it->second;
  }
  return host;
}

}  // namespace kevda::net::fail_over
