// The HTTP DNS servers: an ordered list of IP addresses with a failure count
// each. Queries go to the first healthy server, else to the one that failed
// least; a success makes a server healthy again. The list is saved in the
// shared key-value store (failure counts are not) and replaced through the
// configuration key "kevda_http_dns_server_ips" (addresses joined by ",").
// Any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kevda/framework/interfaces/network_config.h"

namespace kevda::net {

class HttpDnsIPManager : public OnConfigChangeListener {
 public:
  // Made on first use; destroyed with the base library's scope singletons.
  static HttpDnsIPManager* Instance();

  // Empty when there is no server.
  std::string GetBestIP();
  void MarkIp(const std::string& ip, bool success);
  std::string GetIPsString();
  // Replaces the list and saves it, unless one entry is not an IP address:
  // then nothing changes. Known servers keep their failure counts.
  void SetIPs(const std::vector<std::string>& ips);
  bool Load();
  void Save();
  void OnConfigChanged(const std::string& key) override;

 private:
  friend class HttpDnsIPManagerTestPeer;
  HttpDnsIPManager();
  ~HttpDnsIPManager() override;
  static void Release(void* cell);
  void Fill();

  std::recursive_mutex mutex_;
  std::vector<std::pair<std::string, int>> entries_;
};

}  // namespace kevda::net
