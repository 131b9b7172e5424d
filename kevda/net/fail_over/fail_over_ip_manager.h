// The process-wide holder of the fail-over service's replacement data: fixed
// addresses per host or per domain suffix, which the DNS ranking serves
// instead of DNS answers, and replacement host names, which the base layer's
// HTTP client contacts instead of the hosts it is asked for. It only stores
// and answers; when to enter or leave fail-over is the service's decision.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/net/dns/ip_item.h"
#include "kevda/net/fail_over/rw_lock.h"

namespace kevda::net::fail_over {

class FailOverIpManager {
 public:
  // Host pattern ("a.b.c", or "*.b.c" for every host under b.c) to addresses.
  using FailOverTable =
      std::unordered_map<std::string, std::vector<std::string>>;
  using BackupHostTable = std::unordered_map<std::string, std::string>;

  // Made on first use, which also installs the host interceptor; destroyed
  // with the base layer's singletons, after the interceptor was removed.
  static FailOverIpManager* GetInstance();

  // The host's fail-over addresses, empty when it is not in fail-over. An
  // exact entry wins; otherwise the longest rule key that is the host itself
  // or a whole-label suffix of it ("b.c" covers "a.b.c", not "ab.c"). The
  // rule made from "*." covers every host.
  std::vector<IPItem> GetFailOverIp(const std::string& host);
  // Replaces both tables; nothing of the earlier ones is kept.
  void LoadFailOverIp(const FailOverTable& table);
  void ClearFailOverIp();
  // Replaces the backup host table.
  void SetBackupHosts(const BackupHostTable& hosts);
  // What the installed interceptor answers: the host's non-empty
  // replacement, else the host itself.
  std::string InterceptHost(const std::string& host);

 private:
  FailOverIpManager();
  ~FailOverIpManager();
  FailOverIpManager(const FailOverIpManager&) = delete;
  FailOverIpManager& operator=(const FailOverIpManager&) = delete;

  static void Release(void* cell);

  RwLock fail_over_lock_;  // guards both fail-over tables together
  std::unordered_map<std::string, std::vector<IPItem>> exact_;
  // Items carry an empty host. Ordered for a stable walk; the length of the
  // key, not its position, decides between several matches.
  std::map<std::string, std::vector<IPItem>> rules_;

  RwLock backup_lock_;  // independent: backup changes never block DNS
  BackupHostTable backup_hosts_;
};

}  // namespace kevda::net::fail_over
