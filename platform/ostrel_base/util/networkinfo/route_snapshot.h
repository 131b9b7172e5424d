// The parts of the kernel's link, address and route tables that decide the
// active network, read over rtnetlink, and the choice made from them.
// Internal to util::networkinfo.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/networkinfo/network_info.h"

struct nlmsghdr;

namespace util::networkinfo::internal {

struct LinkState {
  int index = 0;
  std::string name;
  uint32_t flags = 0;  // IFF_*
  uint16_t type = 0;   // ARPHRD_*
};

struct AddressState {
  int index = 0;
  int family = 0;  // AF_INET or AF_INET6
  std::string ip;
  uint8_t scope = 0;   // RT_SCOPE_*
  uint32_t flags = 0;  // IFA_F_*
};

// A default route of the main table, one per next hop.
struct DefaultRoute {
  int family = 0;
  int index = 0;          // outgoing interface
  uint32_t priority = 0;  // metric; lower wins
};

struct RouteSnapshot {
  std::vector<LinkState> links;
  std::vector<AddressState> addresses;
  std::vector<DefaultRoute> routes;
};

// Dumps the three tables. False when netlink cannot be used.
bool ReadRouteSnapshot(RouteSnapshot* snapshot);

// Add one RTM_NEWLINK / RTM_NEWADDR / RTM_NEWROUTE message to `snapshot`;
// messages of other kinds, or routes that are not default routes, are
// ignored.
void ParseRouteMessage(const nlmsghdr* message, RouteSnapshot* snapshot);

struct ActiveNetwork {
  bool connected = false;
  NetworkType type = kNetworkTypeNone;
  int index = 0;
  std::string name;
  int ip_stack = 0;                    // 1 IPv4, 2 IPv6
  std::vector<std::string> addresses;  // usable ones of the interface, sorted

  bool operator==(const ActiveNetwork&) const = default;
};

using LinkClassifier = std::function<NetworkType(const LinkState&)>;

// The active network: of the default routes through an interface that is up,
// running, not loopback and holding a usable address of the route's family,
// the one of lowest metric (IPv4 first on a tie).
ActiveNetwork ChooseActiveNetwork(const RouteSnapshot& snapshot,
                                  const LinkClassifier& classify);

// Wi-Fi from sysfs, cellular modems as 4G, everything else as Ethernet.
NetworkType ClassifyLink(const LinkState& link);

// The SSID the Wi-Fi interface is connected to, through nl80211; empty when
// unknown.
std::string QueryWifiSsid(int index);
// The SSID in an NL80211_CMD_GET_INTERFACE answer; empty when absent.
std::string ParseWifiSsid(const nlmsghdr* message);

}  // namespace util::networkinfo::internal
