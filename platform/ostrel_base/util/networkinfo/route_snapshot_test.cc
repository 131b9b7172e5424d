/*
 * Checks how the kernel's tables become an active network. The choice is tested on snapshots built
 * in memory: a fixed machine to which each case adds default routes and, where needed, one change.
 * Parsing is tested on netlink messages laid out in a local buffer and handed straight to the
 * parsers. Only the last test reads real tables, so it alone depends on the machine it runs on.
 */
#include "util/networkinfo/route_snapshot.h"

#include <gtest/gtest.h>

// <net/if.h> before the kernel's headers, which then leave its names alone.
#include <net/if.h>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace util::networkinfo::internal {
namespace {

// Both bits are needed: the "link down" case keeps IFF_UP and drops only IFF_RUNNING.
constexpr uint32_t kUpRunning = IFF_UP | IFF_RUNNING;

// eth0 (index 2) and wlan0 (index 3), both up, each with an IPv4 and an IPv6
// address; the cases add routes and change what they need.
RouteSnapshot TwoLinks() {
  RouteSnapshot snapshot;
  // The cases reach links by position, not by interface index: links[1] is eth0, links[2] is
  // wlan0.
  snapshot.links = {
      {1, "lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, ARPHRD_LOOPBACK},
      {2, "eth0", kUpRunning, ARPHRD_ETHER},
      {3, "wlan0", kUpRunning, ARPHRD_ETHER}};
  // Position 1 is eth0's IPv4 address, 2 its global IPv6 address, 3 its link-local one. An entry
  // inserted before these would make the cases erase or overwrite the wrong address.
  snapshot.addresses = {{1, AF_INET, "127.0.0.1", RT_SCOPE_HOST, 0},
                        {2, AF_INET, "192.0.2.10", RT_SCOPE_UNIVERSE, 0},
                        {2, AF_INET6, "2001:db8::10", RT_SCOPE_UNIVERSE, 0},
                        {2, AF_INET6, "fe80::10", RT_SCOPE_LINK, 0},
                        {3, AF_INET, "198.51.100.7", RT_SCOPE_UNIVERSE, 0},
                        {3, AF_INET6, "2001:db8:1::7", RT_SCOPE_UNIVERSE, 0}};
  return snapshot;
}

NetworkType ByName(const LinkState& link) {
  return link.name == "wlan0" ? kNetworkTypeWifi : kNetworkTypeEthernet;
}

TEST(RouteSnapshotTest, ChoosesTheActiveNetwork) {
  struct Case {
    const char* name;
    std::vector<DefaultRoute> routes;
    void (*change)(RouteSnapshot&);
    bool connected;
    int index;
    // Bits joined over the usable default routes, so 3 means both families, even when their routes
    // leave through different links.
    int ip_stack;
  };
  // On equal metrics the IPv6 route is listed first, yet eth0 is expected: the family breaks the
  // tie, not the list order. In the last row wlan0's route has the better metric, 50 against 100,
  // but its link flags are cleared, so it neither wins nor adds its bit: eth0 is chosen and the
  // stack is 1, not 3.
  const Case kCases[] = {
      {"no default route", {}, nullptr, false, 0, 0},
      {"one IPv4 route", {{AF_INET, 2, 100}}, nullptr, true, 2, 1},
      {"lowest metric wins",
       {{AF_INET, 2, 600}, {AF_INET, 3, 100}},
       nullptr,
       true,
       3,
       1},
      {"IPv4 first on equal metrics",
       {{AF_INET6, 3, 100}, {AF_INET, 2, 100}},
       nullptr,
       true,
       2,
       3},
      {"link down",
       {{AF_INET, 2, 100}},
       [](RouteSnapshot& s) { s.links[1].flags = IFF_UP; },
       false,
       0,
       0},
      {"loopback route", {{AF_INET, 1, 0}}, nullptr, false, 0, 0},
      {"route to an unknown link", {{AF_INET, 9, 0}}, nullptr, false, 0, 0},
      {"no address of the route's family",
       {{AF_INET, 2, 100}},
       [](RouteSnapshot& s) { s.addresses.erase(s.addresses.begin() + 1); },
       false,
       0,
       0},
      {"link-local IPv6 only",
       {{AF_INET6, 2, 100}},
       [](RouteSnapshot& s) { s.addresses.erase(s.addresses.begin() + 2); },
       false,
       0,
       0},
      {"tentative IPv6 address",
       {{AF_INET6, 2, 100}},
       [](RouteSnapshot& s) { s.addresses[2].flags = IFA_F_TENTATIVE; },
       false,
       0,
       0},
      {"IPv4 link-local address",
       {{AF_INET, 2, 100}},
       [](RouteSnapshot& s) { s.addresses[1].ip = "169.254.3.4"; },
       false,
       0,
       0},
      {"a dead route does not count for the stack",
       {{AF_INET, 2, 100}, {AF_INET6, 3, 50}},
       [](RouteSnapshot& s) { s.links[2].flags = 0; },
       true,
       2,
       1},
  };
  for (const Case& c : kCases) {
    // Built anew for each case, because some changes erase addresses and would shift the positions
    // for later ones.
    RouteSnapshot snapshot = TwoLinks();
    snapshot.routes = c.routes;
    if (c.change)
      c.change(snapshot);
    ActiveNetwork active = ChooseActiveNetwork(snapshot, ByName);
    EXPECT_EQ(active.connected, c.connected) << c.name;
    EXPECT_EQ(active.index, c.index) << c.name;
    EXPECT_EQ(active.ip_stack, c.ip_stack) << c.name;
    if (!c.connected) {
      EXPECT_EQ(active.type, kNetworkTypeNone) << c.name;
    }
  }
}

TEST(RouteSnapshotTest, ActiveNetworkCarriesTypeNameAndUsableAddresses) {
  RouteSnapshot snapshot = TwoLinks();
  snapshot.routes = {{AF_INET, 3, 10}};
  ActiveNetwork active = ChooseActiveNetwork(snapshot, ByName);
  EXPECT_EQ(active.type, kNetworkTypeWifi);
  EXPECT_EQ(active.name, "wlan0");
  EXPECT_EQ(active.addresses,
            (std::vector<std::string>{"198.51.100.7", "2001:db8:1::7"}));

  snapshot.routes = {{AF_INET, 2, 10}};
  active = ChooseActiveNetwork(snapshot, ByName);
  EXPECT_EQ(active.addresses,
            (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}))
      << "the link-local address is left out";
}

// Messages laid out as the kernel sends them.
class MessageBuilder {
 public:
  // libmnl appends at the message's end, so the fixed header has to go in before any attribute.
  // Each call starts over in the same buffer and overwrites the previous message, which must be
  // parsed by then.
  template <typename Header>
  Header* Start(uint16_t type) {
    message_ = mnl_nlmsg_put_header(buffer_);
    message_->nlmsg_type = type;
    auto* header = static_cast<Header*>(
        mnl_nlmsg_put_extra_header(message_, sizeof(Header)));
    std::memset(header, 0, sizeof(Header));
    return header;
  }
  nlmsghdr* message() { return message_; }

 private:
  // mnl_attr_put does not check bounds, so a whole message has to fit in here.
  alignas(nlmsghdr) char buffer_[8192];
  nlmsghdr* message_ = nullptr;
};

TEST(RouteSnapshotTest, ParsesLinkAddressAndRouteMessages) {
  RouteSnapshot snapshot;
  MessageBuilder builder;

  auto* link = builder.Start<ifinfomsg>(RTM_NEWLINK);
  link->ifi_index = 4;
  link->ifi_flags = kUpRunning;
  link->ifi_type = ARPHRD_ETHER;
  mnl_attr_put_strz(builder.message(), IFLA_IFNAME, "enp1s0");
  ParseRouteMessage(builder.message(), &snapshot);

  auto* address = builder.Start<ifaddrmsg>(RTM_NEWADDR);
  address->ifa_family = AF_INET;
  address->ifa_index = 4;
  address->ifa_scope = RT_SCOPE_UNIVERSE;
  in_addr local, peer;
  inet_pton(AF_INET, "10.0.0.2", &local);
  inet_pton(AF_INET, "10.0.0.1", &peer);
  mnl_attr_put(builder.message(), IFA_ADDRESS, 4, &peer);
  mnl_attr_put(builder.message(), IFA_LOCAL, 4, &local);
  // The fixed header's ifa_flags has only 8 bits and stays 0 here, so the flags expected below
  // come from this 32-bit attribute.
  mnl_attr_put_u32(builder.message(), IFA_FLAGS, IFA_F_PERMANENT);
  ParseRouteMessage(builder.message(), &snapshot);

  // rtm_dst_len stays 0 from Start; the zero-length prefix is what makes this a default route.
  auto* route = builder.Start<rtmsg>(RTM_NEWROUTE);
  route->rtm_family = AF_INET;
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(builder.message(), RTA_OIF, 4);
  mnl_attr_put_u32(builder.message(), RTA_PRIORITY, 20);
  ParseRouteMessage(builder.message(), &snapshot);

  // A multipath default route: one entry per next hop.
  route = builder.Start<rtmsg>(RTM_NEWROUTE);
  route->rtm_family = AF_INET6;
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_type = RTN_UNICAST;
  rtnexthop hops[2] = {};
  // A reader finds the next hop through rtnh_len, which also covers nested attributes; the bare
  // struct size says there are none.
  hops[0].rtnh_len = sizeof(rtnexthop);
  hops[0].rtnh_ifindex = 4;
  hops[1].rtnh_len = sizeof(rtnexthop);
  hops[1].rtnh_ifindex = 5;
  mnl_attr_put(builder.message(), RTA_MULTIPATH, sizeof(hops), hops);
  ParseRouteMessage(builder.message(), &snapshot);

  // Not default routes of the main table: ignored.
  route = builder.Start<rtmsg>(RTM_NEWROUTE);
  route->rtm_family = AF_INET;
  route->rtm_dst_len = 24;
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(builder.message(), RTA_OIF, 4);
  ParseRouteMessage(builder.message(), &snapshot);
  route = builder.Start<rtmsg>(RTM_NEWROUTE);
  route->rtm_family = AF_INET;
  // The prefix length is 0 again, so only the table rules this route out.
  route->rtm_table = RT_TABLE_LOCAL;
  route->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(builder.message(), RTA_OIF, 4);
  ParseRouteMessage(builder.message(), &snapshot);

  ASSERT_EQ(snapshot.links.size(), 1u);
  EXPECT_EQ(snapshot.links[0].index, 4);
  EXPECT_EQ(snapshot.links[0].name, "enp1s0");
  EXPECT_EQ(snapshot.links[0].flags, kUpRunning);
  ASSERT_EQ(snapshot.addresses.size(), 1u);
  EXPECT_EQ(snapshot.addresses[0].ip, "10.0.0.2") << "IFA_LOCAL is ours";
  EXPECT_EQ(snapshot.addresses[0].flags,
            static_cast<uint32_t>(IFA_F_PERMANENT));
  // One entry from the plain route, two from the multipath one, none from the last two messages.
  ASSERT_EQ(snapshot.routes.size(), 3u);
  EXPECT_EQ(snapshot.routes[0].index, 4);
  EXPECT_EQ(snapshot.routes[0].priority, 20u);
  EXPECT_EQ(snapshot.routes[1].family, AF_INET6);
  EXPECT_EQ(snapshot.routes[1].index, 4);
  EXPECT_EQ(snapshot.routes[2].index, 5);
}

TEST(RouteSnapshotTest, ReadsTheSsidOfAnInterfaceAnswer) {
  MessageBuilder builder;
  auto* header = builder.Start<genlmsghdr>(0x1c);
  header->cmd = NL80211_CMD_NEW_INTERFACE;
  mnl_attr_put_u32(builder.message(), NL80211_ATTR_IFINDEX, 3);
  // Seven bytes: four letters, a two-byte UTF-8 character and the '!'. The terminating NUL is not
  // part of an SSID.
  mnl_attr_put(builder.message(), NL80211_ATTR_SSID, 7, "Cafe\xc3\xa9!");
  EXPECT_EQ(ParseWifiSsid(builder.message()), "Cafe\xc3\xa9!");

  // Starting over resets the message length, so the SSID put in above no longer belongs to the
  // message.
  builder.Start<genlmsghdr>(0x1c);
  mnl_attr_put_u32(builder.message(), NL80211_ATTR_IFINDEX, 3);
  EXPECT_EQ(ParseWifiSsid(builder.message()), "") << "not connected";

  builder.Start<genlmsghdr>(0x1c);
  // One byte over the 32 an SSID can have; the expected answer is empty, not the first 32 bytes.
  std::string too_long(33, 'x');
  mnl_attr_put(builder.message(), NL80211_ATTR_SSID, too_long.size(),
               too_long.data());
  EXPECT_EQ(ParseWifiSsid(builder.message()), "");
}

TEST(RouteSnapshotTest, ReadsTheMachinesTables) {
  RouteSnapshot snapshot;
  ASSERT_TRUE(ReadRouteSnapshot(&snapshot));
  // Linux gives every network namespace a loopback interface, flagged as such even while down, so
  // this holds on a machine without a network.
  bool has_loopback = false;
  for (const LinkState& link : snapshot.links)
    has_loopback = has_loopback || (link.flags & IFF_LOOPBACK);
  EXPECT_TRUE(has_loopback);
}

}  // namespace
}  // namespace util::networkinfo::internal
