// The owner of every host's address ranking (IPSorter), and its warm-up:
// right after start-up and whenever the network comes back, the hosts of the
// preload list and the API host are resolved in advance through the global
// resolver, so that the first requests find their addresses ranked already.
// A change of connectivity drops every ranking.
//
// The preload list comes from the configuration key "kevda_dns_preload_hosts"
// (host names separated by commas), saved in the shared key-value store for
// the next start; without a saved list the environment's web host is the
// list. A new configured list takes effect at the next start.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kevda/framework/interfaces/network_config.h"
#include "kevda/net/dns/ip_sorter.h"
#include "util/networkinfo/network_info.h"

namespace kevda::net {

class IPSortManager : public util::networkinfo::INetworkListener,
                      public OnConfigChangeListener {
 public:
  // Made on first use; destroyed with the base library's scope singletons.
  static IPSortManager* Instance();

  // The host's ranking, made when missing. Any thread.
  std::shared_ptr<IPSorter> GetSorter(const std::string& host);
  // Resolves the preload hosts when the active network is connected.
  void Preload();
  void Init();
  void UnInit();

  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  void OnConfigChanged(const std::string& key) override;

  // Drops every ranking; operations holding a sorter finish with it. Any
  // thread.
  static void ClearSorters();

 private:
  friend class IPSortManagerTestPeer;
  IPSortManager();
  ~IPSortManager() override;
  static void Release(void* cell);

  void EnsurePreloadHosts();
  void InitPreloadHosts();
  // `saved_text` (may be null) tells whether the store held any text.
  bool LoadPreloadHosts(bool* saved_text = nullptr);
  void SavePreloadHosts(const std::string& value);
  void AddPreloadHosts(const std::vector<std::string>& hosts);
  std::set<std::string> GetRealtimePreloadHosts();
  void PreloadWhen(bool connected);
  void RunPreload();
  void ReadConfiguredHosts();

  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<IPSorter>> sorters_;
  // Main looper only.
  bool preload_loaded_ = false;
  std::set<std::string> preload_hosts_;
};

// Fills the runtime's slots for the manager's start and end.
void RegisterIPSortManager();

}  // namespace kevda::net

namespace kevda::utils::dns {
// Init and UnInit of the manager; the runtime calls them at start-up and
// first thing at shut-down.
void InitIPSortManager();
void UnInitIPSortManager();
// Every host is resolved afresh on its next connection.
void CleanAllDns();
}  // namespace kevda::utils::dns
