// The machine's network as the system sees it: which network carries the
// traffic now (the active network), and listeners told when that changes.
//
// The network adapter (InitializeNetworkAdapter) watches the kernel's routing
// messages on a thread of its own; listeners are called on that thread, after
// a burst of link, address or route changes has settled, whenever the active
// network, its addresses or the reachable IP families changed. Without the
// adapter the queries below read the routing tables on each call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace util::networkinfo {

enum NetworkType : int32_t {
  kNetworkTypeNone = 0,
  kNetworkTypeWifi = 100,
  kNetworkType2G = 200,
  kNetworkType3G = 300,
  kNetworkType4G = 400,        // also every cellular link of unknown generation
  kNetworkTypeEthernet = 500,  // every wired or virtual link
  kNetworkType5G = 600,
};

// What is known of one network. Immutable.
class INetworkInfo {
 public:
  virtual ~INetworkInfo() = default;
  virtual NetworkType GetNetworkType() const = 0;
  // A default route leads through an interface that is up and has a usable
  // address of the route's family.
  virtual bool IsConnected() const = 0;
  // The same as IsConnected: a desktop has no network that is available but
  // not connected.
  virtual bool IsAvailable() const = 0;
  // Whether the two values below describe an interface.
  virtual bool HasDetail() const = 0;
  // The kernel's index of the active interface; 0 when none.
  virtual int32_t GetInterfaceIndex() const = 0;
  // The IP families with a usable default route: 1 IPv4, 2 IPv6, 3 both.
  virtual int32_t GetIPStack() const = 0;
};

class INetworkListener {
 public:
  virtual ~INetworkListener() = default;
  // `info` is the new active network; valid during the call.
  virtual void OnConnectivityChanged(INetworkInfo* info) = 0;
  // The Wi-Fi network in use changed: its name (as the access point sends
  // it, not always UTF-8) and whether it is connected.
  virtual void OnWifiStatusChanged(const std::string& /*ssid*/,
                                   bool /*state*/) {}
};

// Starts watching; the state at this moment becomes the known one, with no
// notification. True when watching (also when already started).
bool InitializeNetworkAdapter();
// Stops watching. Listeners stay registered.
void UninitializeNetworkAdapter();

// False for null or a listener already added. When Remove returns, the
// listener is not being called and will not be called again (a listener may
// remove itself from inside its callback).
bool AddNetworkListener(INetworkListener* listener);
bool RemoveNetworkListener(INetworkListener* listener);

// Never null.
std::shared_ptr<INetworkInfo> GetActiveNetworkInfo();
NetworkType GetActiveNetworkType();
// The active network's type as text: "none", "wifi", "2g", "3g", "4g",
// "ethernet" or "5g".
std::string GetNetworkTypeStr();
std::string NetworkTypeToStr(NetworkType type);
// The name (SSID) of the Wi-Fi network that carries the traffic now; empty
// when the active network is not a connected Wi-Fi or its name is unknown.
std::string GetCurrentWifiSsid();

// Whether `ip` is an IPv6 literal (a zone such as "%eth0" allowed, brackets
// not).
bool IsIPv6(const std::string& ip);

}  // namespace util::networkinfo
