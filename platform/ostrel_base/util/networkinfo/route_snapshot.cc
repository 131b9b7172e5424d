/*
 * Reads links, addresses and default routes from the kernel over netlink, chooses the active
 * network from them and asks nl80211 for a Wi-Fi name. ReadRouteSnapshot sends four dumps over one
 * socket; Exchange receives the answers and passes each message through CollectRouteMessage to
 * ParseRouteMessage, which appends to the snapshot. ChooseActiveNetwork then works on that
 * snapshot alone, apart from the classifier it is given. QueryWifiSsid uses the same Exchange for
 * two requests in a fixed order, because the second needs the family number that the first
 * returns.
 */
#include "util/networkinfo/route_snapshot.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

namespace util::networkinfo::internal {

namespace route_snapshot_internal {
namespace {

// Room for one read of a dump; the kernel fills at most this much per read.
constexpr size_t kBufferSize = 32768;
// Room for one request.
constexpr size_t kMessageBufferSize = 8192;

// Calls `visit` with every attribute of `message` after its fixed header of
// `offset` bytes. (libmnl's iteration macro does not compile as C++.)
template <typename Visit>
void ForEachAttribute(const nlmsghdr* message, size_t offset, Visit visit) {
  auto* attribute =
      static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, offset));
  auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
  // The bytes left are passed as a signed number, so an offset past the end gives a negative count
  // and ends the loop, as does an attribute that claims more than is left. Attributes are padded
  // to 4 bytes: the name "eth0" takes 4 for its header and 5 with the terminator, and the next one
  // starts at 12.
  while (mnl_attr_ok(
      attribute,
      static_cast<int>(tail - reinterpret_cast<const char*>(attribute)))) {
    visit(attribute);
    attribute = mnl_attr_next(attribute);
  }
}

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Returns null when opening or binding fails. Binding to no groups keeps change notifications out
// of the answers, and the kernel picks the port number, so several sockets of the process don't
// collide.
Socket OpenSocket(int bus) {
  Socket socket(mnl_socket_open2(bus, SOCK_CLOEXEC));
  if (!socket)
    return socket;
  // The kernel answers at once; the bound only keeps a lost answer from
  // hanging the caller.
  timeval timeout{2, 0};
  // The limit holds for each receive, not for a whole exchange; when it runs out, the receive
  // fails and Exchange returns false.
  setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout,
             sizeof(timeout));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    socket.reset();
  return socket;
}

// Sends `request` and hands every answer message to `callback` until the
// kernel says done (or reports an error).
bool Exchange(mnl_socket* socket,
              nlmsghdr* request,
              mnl_cb_t callback,
              void* data) {
  // Shared by the callers of different threads, hence atomic. A fresh number per request lets
  // mnl_cb_run reject an answer that belongs to another one.
  static std::atomic<uint32_t> sequence{static_cast<uint32_t>(::time(nullptr))};
  request->nlmsg_seq = ++sequence;
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0)
    return false;
  uint32_t port = mnl_socket_get_portid(socket);
  std::vector<char> buffer(kBufferSize);
  while (true) {
    ssize_t length = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (length <= 0)
      return false;
    // Stops at the end marker of a dump or at an acknowledgement with error 0, so a request must
    // ask for one of the two. Otherwise the loop would go on receiving until the timeout. A dump
    // may fill several reads; until its end the result asks for more.
    int result = mnl_cb_run(buffer.data(), length, request->nlmsg_seq, port,
                            callback, data);
    if (result == MNL_CB_ERROR)
      return false;
    if (result == MNL_CB_STOP)
      return true;
  }
}

// Goes on even when the message was skipped, so one unreadable entry doesn't end the dump.
int CollectRouteMessage(const nlmsghdr* message, void* data) {
  ParseRouteMessage(message, static_cast<RouteSnapshot*>(data));
  return MNL_CB_OK;
}

// Header must be the struct that belongs to the request type, such as rtmsg for RTM_GETROUTE. The
// fields after the family stay zero, which asks for entries without a filter.
template <typename Header>
bool Dump(mnl_socket* socket,
          uint16_t type,
          uint8_t family,
          RouteSnapshot* snapshot) {
  alignas(nlmsghdr) char buffer[kMessageBufferSize];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* header =
      static_cast<Header*>(mnl_nlmsg_put_extra_header(request, sizeof(Header)));
  // The family is the first byte of every rtnetlink header.
  *reinterpret_cast<uint8_t*>(header) = family;
  return Exchange(socket, request, CollectRouteMessage, snapshot);
}

// The buffer fits the longest IPv6 text, so it also fits IPv4. A failed conversion gives an empty
// string, and ParseAddress ignores it.
std::string AddressText(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, bytes, text, sizeof(text)))
    return std::string();
  return text;
}

// A link without a readable name is still recorded, because routes refer to links by index.
void ParseLink(const nlmsghdr* message, RouteSnapshot* snapshot) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(ifinfomsg))
    return;
  auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  LinkState link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  link.type = info->ifi_type;
  ForEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
    // The check for a terminator comes first, since mnl_attr_get_str returns a plain C string that
    // is read up to its NUL.
    if (mnl_attr_get_type(attribute) == IFLA_IFNAME &&
        mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
      link.name = mnl_attr_get_str(attribute);
    }
  });
  snapshot->links.push_back(std::move(link));
}

void ParseAddress(const nlmsghdr* message, RouteSnapshot* snapshot) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(ifaddrmsg))
    return;
  auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6)
    return;
  size_t length = info->ifa_family == AF_INET ? 4 : 16;
  AddressState address;
  address.index = static_cast<int>(info->ifa_index);
  address.family = info->ifa_family;
  address.scope = info->ifa_scope;
  // The header has room for 8 flag bits only. Where the message carries IFA_FLAGS, its 32-bit
  // value replaces this one.
  address.flags = info->ifa_flags;
  std::string local, peer;
  ForEachAttribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
    uint16_t type = mnl_attr_get_type(attribute);
    // The length must match the family, 4 or 16 bytes, because inet_ntop reads that many whatever
    // the attribute holds.
    if ((type == IFA_LOCAL || type == IFA_ADDRESS) &&
        mnl_attr_get_payload_len(attribute) == length) {
      std::string text =
          AddressText(info->ifa_family, mnl_attr_get_payload(attribute));
      (type == IFA_LOCAL ? local : peer) = text;
    } else if (type == IFA_FLAGS &&
               mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
      address.flags = mnl_attr_get_u32(attribute);
    }
  });
  // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  address.ip = local.empty() ? peer : local;
  // IPv6 addresses without a peer usually come with IFA_ADDRESS alone, which is why that one is
  // the fallback. With neither, the entry is dropped.
  if (!address.ip.empty())
    snapshot->addresses.push_back(std::move(address));
}

void ParseRoute(const nlmsghdr* message, RouteSnapshot* snapshot) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg))
    return;
  auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  // A destination length of 0 marks a default route. The unicast test leaves out default entries
  // that refuse or discard traffic.
  if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST ||
      (info->rtm_family != AF_INET && info->rtm_family != AF_INET6)) {
    return;
  }
  // The header's table field has 8 bits, so a table such as 1000 is given in full only by
  // RTA_TABLE. The test for the main table therefore waits until the attributes have been read.
  uint32_t table = info->rtm_table;
  // A route without RTA_PRIORITY counts as 0, the most preferred value.
  uint32_t priority = 0;
  std::vector<int> interfaces;
  ForEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
    uint16_t type = mnl_attr_get_type(attribute);
    if (type == RTA_TABLE && mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
      table = mnl_attr_get_u32(attribute);
    } else if (type == RTA_OIF &&
               mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
      interfaces.push_back(static_cast<int>(mnl_attr_get_u32(attribute)));
    } else if (type == RTA_PRIORITY &&
               mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
      priority = mnl_attr_get_u32(attribute);
    } else if (type == RTA_MULTIPATH) {
      auto* cursor = static_cast<const char*>(mnl_attr_get_payload(attribute));
      size_t left = mnl_attr_get_payload_len(attribute);
      while (left >= sizeof(rtnexthop)) {
        auto* hop = reinterpret_cast<const rtnexthop*>(cursor);
        // A length below the struct's size could keep the loop in place, and one beyond the rest
        // would lead past the attribute.
        if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > left)
          break;
        interfaces.push_back(hop->rtnh_ifindex);
        size_t step = RTNH_ALIGN(hop->rtnh_len);
        // Leaves before the subtraction could wrap the unsigned count. With two hops of 16 bytes,
        // 32 are left at first and 16 after one step; the second step equals what is left and ends
        // the loop.
        if (step >= left)
          break;
        cursor += step;
        left -= step;
      }
    }
  });
  if (table != RT_TABLE_MAIN)
    return;
  // A multipath route becomes one entry per interface, each with the same priority; a route that
  // names no interface adds nothing.
  for (int index : interfaces)
    snapshot->routes.push_back(DefaultRoute{info->rtm_family, index, priority});
}

// An address that can carry traffic beyond the local link.
bool IsUsable(const AddressState& address) {
  if (address.scope != RT_SCOPE_UNIVERSE)
    return false;
  // A tentative address is still in duplicate detection and a failed one lost it; neither can be
  // used as a source yet.
  if (address.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))
    return false;
  if (address.family == AF_INET) {
    in_addr ip;
    if (inet_pton(AF_INET, address.ip.c_str(), &ip) != 1)
      return false;
    uint32_t host = ntohl(ip.s_addr);
    return (host >> 24) != 127 && (host >> 16) != 0xA9FE;
  }
  in6_addr ip;
  if (inet_pton(AF_INET6, address.ip.c_str(), &ip) != 1)
    return false;
  return !IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_LINKLOCAL(&ip);
}

}  // namespace
}  // namespace route_snapshot_internal

// Appends without looking for duplicates and ignores deletions, so it suits a dump into an empty
// snapshot, not a running stream of changes.
void ParseRouteMessage(const nlmsghdr* message, RouteSnapshot* snapshot) {
  switch (message->nlmsg_type) {
    case RTM_NEWLINK:
      route_snapshot_internal::ParseLink(message, snapshot);
      break;
    case RTM_NEWADDR:
      route_snapshot_internal::ParseAddress(message, snapshot);
      break;
    case RTM_NEWROUTE:
      route_snapshot_internal::ParseRoute(message, snapshot);
      break;
    default:
      break;
  }
}

bool ReadRouteSnapshot(RouteSnapshot* snapshot) {
  *snapshot = RouteSnapshot();
  route_snapshot_internal::Socket socket =
      route_snapshot_internal::OpenSocket(NETLINK_ROUTE);
  if (!socket)
    return false;
  // The first failure skips the remaining dumps and leaves the snapshot partly filled, so its
  // content counts only when this returns true. The dumps are taken one after another, and a route
  // may name a link that the earlier one didn't list.
  return route_snapshot_internal::Dump<ifinfomsg>(socket.get(), RTM_GETLINK,
                                                  AF_UNSPEC, snapshot) &&
         route_snapshot_internal::Dump<ifaddrmsg>(socket.get(), RTM_GETADDR,
                                                  AF_UNSPEC, snapshot) &&
         route_snapshot_internal::Dump<rtmsg>(socket.get(), RTM_GETROUTE,
                                              AF_INET, snapshot) &&
         route_snapshot_internal::Dump<rtmsg>(socket.get(), RTM_GETROUTE,
                                              AF_INET6, snapshot);
}

ActiveNetwork ChooseActiveNetwork(const RouteSnapshot& snapshot,
                                  const LinkClassifier& classify) {
  auto find_link = [&](int index) -> const LinkState* {
    for (const LinkState& link : snapshot.links) {
      if (link.index == index)
        return &link;
    }
    return nullptr;
  };
  // Asked with the route's own family: an interface with only an IPv4 address doesn't make an IPv6
  // default route usable.
  auto has_usable = [&](int index, int family) {
    return std::any_of(snapshot.addresses.begin(), snapshot.addresses.end(),
                       [&](const AddressState& address) {
                         return address.index == index &&
                                (family == 0 || address.family == family) &&
                                route_snapshot_internal::IsUsable(address);
                       });
  };

  ActiveNetwork active;
  const DefaultRoute* best = nullptr;
  const LinkState* best_link = nullptr;
  for (const DefaultRoute& route : snapshot.routes) {
    const LinkState* link = find_link(route.index);
    // IFF_UP is the administrative setting and IFF_RUNNING the operational state, so an enabled
    // port without a cable is passed over.
    if (!link || (link->flags & IFF_LOOPBACK) || !(link->flags & IFF_UP) ||
        !(link->flags & IFF_RUNNING) ||
        !has_usable(route.index, route.family)) {
      continue;
    }
    // Gathers the families of every usable route, not just the chosen one. With IPv4 on one
    // interface at priority 100 and IPv6 on another at 50, the stack is 1 | 2 = 3 and the IPv6
    // interface becomes the active one.
    active.ip_stack |= route.family == AF_INET ? 1 : 2;
    // The lower number wins. On a tie IPv4 replaces IPv6, whichever came first; within one family
    // the earlier route stays.
    bool better = !best || route.priority < best->priority ||
                  (route.priority == best->priority &&
                   route.family == AF_INET && best->family != AF_INET);
    if (better) {
      best = &route;
      best_link = link;
    }
  }
  if (!best)
    return ActiveNetwork();
  active.connected = true;
  active.index = best_link->index;
  active.name = best_link->name;
  // An empty classifier gives Ethernet, so a choice can be made without looking at the system's
  // files.
  active.type = classify ? classify(*best_link) : kNetworkTypeEthernet;
  for (const AddressState& address : snapshot.addresses) {
    if (address.index == active.index &&
        route_snapshot_internal::IsUsable(address))
      active.addresses.push_back(address.ip);
  }
  // Sorted so that the same addresses dumped in another order give an equal list and not an
  // apparent change.
  std::sort(active.addresses.begin(), active.addresses.end());
  return active;
}

// Tries the link type first, then the wireless entries in sysfs, then the DEVTYPE line of uevent;
// what none of them settles is Ethernet.
NetworkType ClassifyLink(const LinkState& link) {
  if (link.type == ARPHRD_PPP)
    return kNetworkType4G;
  // The name becomes one path component below, and these values would lead to a different
  // directory.
  if (link.name.empty() || link.name.find('/') != std::string::npos ||
      link.name == "." || link.name == "..") {
    return kNetworkTypeEthernet;
  }
  std::filesystem::path dir =
      std::filesystem::path("/sys/class/net") / link.name;
  // With an error code, exists returns false for an unreadable path where the other overload would
  // throw.
  std::error_code error;
  if (std::filesystem::exists(dir / "wireless", error) ||
      std::filesystem::exists(dir / "phy80211", error)) {
    return kNetworkTypeWifi;
  }
  std::ifstream uevent(dir / "uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wlan")
      return kNetworkTypeWifi;
    if (line == "DEVTYPE=wwan")
      return kNetworkType4G;
  }
  return kNetworkTypeEthernet;
}

// ---------------------------------------------------------------------------
// Wi-Fi name over nl80211 (generic netlink).

namespace route_snapshot_internal {
namespace {

// Leaves the caller's value alone when the attribute is missing, so the 0 set by QueryWifiSsid
// means that no family was found.
int ReadFamilyId(const nlmsghdr* message, void* data) {
  ForEachAttribute(message, sizeof(genlmsghdr), [&](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == CTRL_ATTR_FAMILY_ID &&
        mnl_attr_validate(attribute, MNL_TYPE_U16) >= 0) {
      *static_cast<uint16_t*>(data) = mnl_attr_get_u16(attribute);
    }
  });
  return MNL_CB_OK;
}

// Only a non-empty name is stored, so a later message without one doesn't erase it.
int ReadSsid(const nlmsghdr* message, void* data) {
  std::string ssid = ParseWifiSsid(message);
  if (!ssid.empty())
    *static_cast<std::string*>(data) = std::move(ssid);
  return MNL_CB_OK;
}

// Starts the message anew at the front of the buffer, which must be aligned for nlmsghdr. The
// acknowledgement flag is what ends Exchange here, since these requests are not dumps.
nlmsghdr* PutGenericHeader(char* buffer, uint16_t family, uint8_t command) {
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = family;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* header = static_cast<genlmsghdr*>(
      mnl_nlmsg_put_extra_header(request, sizeof(genlmsghdr)));
  header->cmd = command;
  header->version = 1;
  return request;
}

}  // namespace
}  // namespace route_snapshot_internal

std::string ParseWifiSsid(const nlmsghdr* message) {
  if (mnl_nlmsg_get_payload_len(message) < sizeof(genlmsghdr))
    return std::string();
  std::string ssid;
  route_snapshot_internal::ForEachAttribute(
      message, sizeof(genlmsghdr), [&](const nlattr* attribute) {
        uint16_t length = mnl_attr_get_payload_len(attribute);
        // An SSID has at most 32 bytes.
        if (mnl_attr_get_type(attribute) == NL80211_ATTR_SSID && length <= 32) {
          // The bytes carry no terminator and may contain a NUL, so the length decides where the
          // name ends.
          ssid.assign(static_cast<const char*>(mnl_attr_get_payload(attribute)),
                      length);
        }
      });
  return ssid;
}

std::string QueryWifiSsid(int index) {
  route_snapshot_internal::Socket socket =
      route_snapshot_internal::OpenSocket(NETLINK_GENERIC);
  if (!socket || index <= 0)
    return std::string();
  alignas(nlmsghdr) char buffer[route_snapshot_internal::kMessageBufferSize];
  nlmsghdr* request = route_snapshot_internal::PutGenericHeader(
      buffer, GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
  mnl_attr_put_strz(request, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
  // The kernel assigns the nl80211 number at run time, so it is looked up by name. Without that
  // family the lookup fails and the name stays empty.
  uint16_t family = 0;
  if (!route_snapshot_internal::Exchange(socket.get(), request,
                                         route_snapshot_internal::ReadFamilyId,
                                         &family) ||
      family == 0)
    return std::string();
  // The buffer can be reused because Exchange has finished with the first request, and its answer
  // went to a buffer of its own.
  request = route_snapshot_internal::PutGenericHeader(
      buffer, family, NL80211_CMD_GET_INTERFACE);
  mnl_attr_put_u32(request, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(index));
  std::string ssid;
  // The result isn't needed: if the exchange fails before a name arrives, the string is still
  // empty, which already means unknown.
  route_snapshot_internal::Exchange(socket.get(), request,
                                    route_snapshot_internal::ReadSsid, &ssid);
  return ssid;
}

}  // namespace util::networkinfo::internal
