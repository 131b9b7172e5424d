// What the DNS tests read and change of the HTTP DNS server list, the
// rankings, the racing resolver and the HTTP DNS settings.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kevda/net/dns/http_dns_ip_manager.h"
#include "kevda/net/dns/http_dns_settings.h"
#include "kevda/net/dns/ip_sort_manager.h"
#include "kevda/net/dns/multiple_dns_resolver.h"

namespace kevda::net {

class HttpDnsIPManagerTestPeer {
 public:
  // The list with its failure counts.
  static std::vector<std::pair<std::string, int>> Entries(
      HttpDnsIPManager* manager) {
    std::lock_guard lock(manager->mutex_);
    return manager->entries_;
  }
  // The start-up fill run again (the saved list, else the build's servers).
  static void Reload(HttpDnsIPManager* manager) { manager->Fill(); }
};

// On the main looper, as the manager's own calls.
class IPSortManagerTestPeer {
 public:
  static std::set<std::string> PreloadHosts(IPSortManager* manager) {
    manager->EnsurePreloadHosts();
    return manager->preload_hosts_;
  }
  // Loads the preload set again from the store, as at the first start.
  static void ReloadPreloadHosts(IPSortManager* manager) {
    manager->preload_loaded_ = true;
    manager->InitPreloadHosts();
  }
  static std::set<std::string> SorterHosts(IPSortManager* manager) {
    std::lock_guard lock(manager->mutex_);
    std::set<std::string> hosts;
    for (const auto& [host, sorter] : manager->sorters_)
      hosts.insert(host);
    return hosts;
  }
};

class MultipleDnsResolverTestPeer {
 public:
  // Callers whose race has not answered them yet.
  static size_t PendingCount(MultipleDnsResolverImpl* resolver) {
    std::lock_guard lock(resolver->mutex_);
    return resolver->pending_.size();
  }
  static size_t PendingCount(
      const std::shared_ptr<MultipleDnsResolverImpl>& resolver) {
    return PendingCount(resolver.get());
  }
};

class HttpDnsSettingsTestPeer {
 public:
  static void Set(const HttpDnsSettings& settings) {
    HttpDnsSettingsOverride::Set(settings);
  }
};

// The settings GetHttpDnsSettings answers from now on; an empty record
// restores the build's.
inline void SetHttpDnsSettingsForTest(const HttpDnsSettings& settings) {
  HttpDnsSettingsTestPeer::Set(settings);
}

}  // namespace kevda::net
